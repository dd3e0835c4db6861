// talon-idl: the parsed form of an IDL file, and the steps from text to a
// C++ header (lexer, parser, checks, back ends). The tree is plain data so
// that each back end (the C++ header, the JSON one) walks it alone.
#ifndef TALON_IDL_H
#define TALON_IDL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace idl {

// ---- Diagnostics ------------------------------------------------------------

struct Location {
    std::string file;
    int line = 1;
    int column = 1;
};

// Errors found, in the order found; a run that gathered any fails.
class Diagnostics {
public:
    // Past `most` errors the run stops looking for more.
    static constexpr size_t default_most = 50;
    explicit Diagnostics(size_t most = default_most) noexcept : most_(most) {}

    void error(const Location &at, const std::string &message);
    bool failed() const noexcept { return !messages_.empty(); }
    // "file:line:col: error: message" lines.
    const std::vector<std::string> &messages() const noexcept { return messages_; }
    bool full() const noexcept { return messages_.size() >= most_; }
    size_t most() const noexcept { return most_; }

private:
    size_t most_;
    std::vector<std::string> messages_;
};

// ---- Types --------------------------------------------------------------------

struct Definition;

enum class Kind {
    boolean,
    octet,
    short_,
    ushort,
    long_,
    ulong,
    string,
    sequence,
    named, // a struct, an enum, an exception or a typedef, by its definition
    void_, // return types only
};

struct Type {
    Kind kind = Kind::void_;
    uint32_t bound = 0;                // strings and sequences; 0 unbounded
    std::shared_ptr<Type> element;     // sequences
    const Definition *named = nullptr; // Kind::named
};

// ---- Definitions --------------------------------------------------------------

enum class Direction { in, out, inout };

struct Parameter {
    Location at;
    Direction direction = Direction::in;
    Type type;
    std::string name;
};

struct Member {
    Location at;
    Type type;
    std::string name;
};

struct Operation {
    Location at;
    bool oneway = false;
    Type result;
    std::string name;
    std::vector<Parameter> parameters;
    std::vector<const Definition *> raises;
};

struct ConstValue {
    bool is_string = false;
    int64_t integer = 0;
    std::string text;
};

enum class DefKind { module, interface, struct_, exception, enum_, typedef_, const_ };

struct Definition {
    DefKind kind = DefKind::module;
    Location at;
    std::string name;
    std::vector<std::string> scope; // enclosing modules and interfaces, outermost first
    bool from_main_file = true;     // false for what an #include brought
    std::string file;               // the IDL file it was written in
    // module, interface: what they contain, in order
    std::vector<std::unique_ptr<Definition>> body;
    // interface
    std::vector<Operation> operations;
    // struct, exception
    std::vector<Member> members;
    // enum
    std::vector<std::string> enumerators;
    // typedef, const: the type; const: its value
    Type type;
    ConstValue value;

    // "IDL:a/b/Name:1.0"
    std::string repository_id() const;
    // "a::b::Name"
    std::string scoped_name() const;
};

struct ParsedFile {
    std::string main_file;
    std::vector<std::string> includes; // files the main file includes directly, as written
    std::vector<std::unique_ptr<Definition>> definitions;
};

// ---- Steps ---------------------------------------------------------------------

// Reads a file's text; false when it cannot.
using FileReader = std::function<bool(const std::string &path, std::string &text)>;

struct ParseOptions {
    std::vector<std::string> include_dirs;
    // Nested #include levels followed before the run gives up on a file.
    uint32_t max_include_depth = 16;
    // Levels of nesting (modules, sequences, parentheses) read before the
    // run gives up: the parser recurses once per level.
    uint32_t max_nesting = 64;
    FileReader read_file; // unset: the file system
};

// Parses `text` as the file `name`, and the files it includes. Every error
// goes to `diagnostics`; the tree holds what could be read.
ParsedFile parse(const std::string &name, const std::string &text, const ParseOptions &options,
                 Diagnostics &diagnostics);

// The C++ header for the main file's definitions, on talon.hpp.
std::string generate_cpp(const ParsedFile &parsed);

// The parsed tree as JSON.
std::string generate_json(const ParsedFile &parsed);

// The header's file name for an IDL file: "dir/echo.idl" -> "echo.idl.hpp".
std::string header_name(const std::string &idl_file);

} // namespace idl

#endif

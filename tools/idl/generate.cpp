// talon-idl's C++ back end: one header on talon.hpp per IDL file.
//
// Mapping, in short (docs/idl.md has it whole): modules are namespaces;
// structs and exceptions carry their marshalling as hidden friends
// (marshal/unmarshal, found by argument-dependent lookup, so that types
// nested in an interface need no forward declarations); an interface is a
// stub class holding a talon::Object and a servant base class whose
// dispatch function the ORB calls. Every name the generated code makes for
// itself starts with '_', which no IDL name can.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "idl.h"

namespace idl {

namespace {

// Follows typedefs until it reaches a type that is not one. With typedef sequence<octet> Blob and
// typedef Blob Image, Image resolves to the sequence, with the bound it was declared with. Only
// the outer type is unwrapped: a sequence's element may still be a typedef, so callers resolve it
// separately. The reference points into the parsed definitions and owns nothing.
const Type &resolved(const Type &type)
{
    const Type *t = &type;
    while (t->kind == Kind::named && t->named->kind == DefKind::typedef_)
        t = &t->named->type;
    return *t;
}

// The leading :: starts lookup at the global namespace, so a name nested in a generated class or
// namespace cannot hide the one meant.
std::string qualified(const Definition &d)
{
    return "::" + d.scoped_name();
}

// Typedef names are kept rather than resolved, so signatures show the name used in the IDL.
// Sequences recurse: sequence<sequence<long>> becomes std::vector<std::vector<int32_t>>. Bounds do
// not appear in the C++ type; the marshalling statements check them instead.
std::string cxx_type(const Type &type)
{
    switch (type.kind) {
    case Kind::boolean:
        return "bool";
    case Kind::octet:
        return "uint8_t";
    case Kind::short_:
        return "int16_t";
    case Kind::ushort:
        return "uint16_t";
    case Kind::long_:
        return "int32_t";
    case Kind::ulong:
        return "uint32_t";
    case Kind::string:
        return "std::string";
    case Kind::sequence:
        // A named element gives text such as std::vector<::M::S>. Since C++11 the characters <::
        // are read here as < followed by ::, not as the digraph <:, so no space is needed.
        return "std::vector<" + cxx_type(*type.element) + ">";
    case Kind::named:
        return qualified(*type.named);
    case Kind::void_:
        break;
    }
    return "void";
}

// Both levels are resolved, so a typedef of octet counts too: typedef octet Byte with
// sequence<Byte> is an octet sequence. These go through one bulk put or get call instead of a loop
// over the elements.
bool octet_sequence(const Type &type)
{
    const Type &base = resolved(type);
    return base.kind == Kind::sequence && resolved(*base.element).kind == Kind::octet;
}

// Passed by value: the primitives and enums.
bool by_value(const Type &type)
{
    // Structs and exceptions fail the last test because their kind is named without being an enum.
    // The answer also decides which generated members get a {} initialiser.
    const Type &base = resolved(type);
    return base.kind != Kind::string && base.kind != Kind::sequence &&
           !(base.kind == Kind::named && base.named->kind != DefKind::enum_);
}

// How an argument is taken: strings and octet sequences as views, which
// both a std::string (or std::vector) and a literal convert to, and which a
// servant gets pointing into the Request without a copy.
std::string in_type(const Type &type)
{
    // The test is on the resolved type but the spelling is not: a typedef of string is taken as
    // std::string_view, while a typedef of long keeps its own name. A sequence<long> falls through
    // to the end and gives const std::vector<int32_t> &.
    const Type &base = resolved(type);
    if (base.kind == Kind::string)
        return "std::string_view";
    if (octet_sequence(type))
        return "std::span<const uint8_t>";
    if (by_value(type))
        return cxx_type(type);
    return "const " + cxx_type(type) + " &";
}

// Turns text into a C++ string literal, with quotes and backslashes escaped and bytes outside
// printable ASCII written in octal.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        // Made unsigned first because a plain char may be signed: a byte such as 0xE9 would then
        // be negative and print as an octal number far longer than three digits.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7f) {
            char octal[8];
            // Three digits are written each time because an octal escape ends after at most three.
            // A newline followed by the character 1 becomes \0121, which reads back as those two
            // characters; a hex escape would swallow digits that follow it. The buffer needs five
            // chars: backslash, three digits and the terminator.
            std::snprintf(octal, sizeof octal, "\\%03o", u);
            out += octal;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Builds the output line by line, with the current indentation kept as state. Besides layout it
// produces the statements that marshal one value, and write_value and read_value must stay mirror
// images: the same order and the same wire type for a given IDL type.
class Writer {
public:
    std::string text() const { return out_.str(); }

    void line(const std::string &text = {})
    {
        // An empty line gets no indentation, so the generated header has no trailing blanks.
        if (!text.empty())
            out_ << std::string(static_cast<size_t>(indent_) * 4, ' ') << text;
        out_ << '\n';
    }
    void open(const std::string &text)
    {
        line(text);
        line("{");
        ++indent_;
    }
    // A block that opens on its line: if, for.
    void block(const std::string &text)
    {
        line(text + " {");
        ++indent_;
    }
    void close(const std::string &after = {})
    {
        // The level drops before the brace is printed, so the brace lines up with the statement
        // that opened the block.
        --indent_;
        line("}" + after);
    }
    void indent() { ++indent_; }
    void dedent() { --indent_; }

    // ---- Marshalling statements --------------------------------------------

    // Statements writing `value` of `type` with the talon::Writer `w`.
    void write_value(const Type &type, const std::string &value, const std::string &w)
    {
        const Type &base = resolved(type);
        switch (base.kind) {
        case Kind::boolean:
            line(w + ".put_octet(" + value + " ? 1 : 0);");
            return;
        case Kind::octet:
            line(w + ".put_octet(" + value + ");");
            return;
        case Kind::short_:
            line(w + ".put_short(" + value + ");");
            return;
        case Kind::ushort:
            line(w + ".put_ushort(" + value + ");");
            return;
        case Kind::long_:
            line(w + ".put_long(" + value + ");");
            return;
        case Kind::ulong:
            line(w + ".put_ulong(" + value + ");");
            return;
        case Kind::string:
            // The check comes before the put, so an overlong string throws before any part of it
            // is written. Sequences below follow the same order.
            bound_check(base, value, "string");
            line(w + ".put_string(" + value + ");");
            return;
        case Kind::sequence:
            bound_check(base, value, "sequence");
            if (resolved(*base.element).kind == Kind::octet) {
                line(w + ".put_seq(" + value + ");");
                return;
            }
            {
                // Each nesting level needs its own loop variable. For a sequence<sequence<long>>
                // the outer loop may use _e1 and the inner one then runs over _e1 with _e2; one
                // shared name would make the inner loop refer to its own variable.
                std::string element = fresh("_e");
                line(w + ".put_count(" + value + ".size());");
                block("for (const auto &" + element + " : " + value + ")");
                write_value(*base.element, element, w);
                close();
            }
            return;
        case Kind::named:
            // The generated enums are scoped and do not convert to an integer by themselves, hence
            // the cast. Any other named type left after resolving goes to its marshal friend.
            if (base.named->kind == DefKind::enum_)
                line(w + ".put_ulong(static_cast<uint32_t>(" + value + "));");
            else
                line("marshal(" + w + ", " + value + ");");
            return;
        case Kind::void_:
            return;
        }
    }

    // Statements reading into the lvalue `target` of `type` with the
    // talon::Reader `r`.
    void read_value(const Type &type, const std::string &target, const std::string &r)
    {
        const Type &base = resolved(type);
        switch (base.kind) {
        case Kind::boolean:
            line(target + " = " + r + ".get_octet() != 0;");
            return;
        case Kind::octet:
            line(target + " = " + r + ".get_octet();");
            return;
        case Kind::short_:
            line(target + " = " + r + ".get_short();");
            return;
        case Kind::ushort:
            line(target + " = " + r + ".get_ushort();");
            return;
        case Kind::long_:
            line(target + " = " + r + ".get_long();");
            return;
        case Kind::ulong:
            line(target + " = " + r + ".get_ulong();");
            return;
        case Kind::string:
            // Unlike on the writing side, the bound can only be tested once the length is known,
            // so the string is read into the target first and checked after.
            line(target + " = " + r + ".get_string();");
            bound_check(base, target, "string", true);
            return;
        case Kind::sequence:
            if (resolved(*base.element).kind == Kind::octet) {
                line(target + " = " + r + ".get_seq();");
                bound_check(base, target, "sequence", true);
                return;
            }
            {
                // Every element takes at least one octet: a count above what
                // is left cannot be true, and is refused before anything grows.
                std::string count = fresh("_n");
                std::string index = fresh("_i");
                std::string element = fresh("_e");
                line("uint32_t " + count + " = " + r + ".get_ulong();");
                // With 12 octets left, a count of 1000 throws here, before the loop makes its
                // first element. The declared bound, if there is one, is tested next, also ahead
                // of the loop.
                block("if (" + count + " > " + r + ".remaining())");
                line("throw talon::Error(NB_TALON_MARSHAL, \"a sequence of more elements than octets left\");");
                close();
                if (base.bound != 0) {
                    block("if (" + count + " > " + std::to_string(base.bound) + "u)");
                    line("throw talon::Error(NB_TALON_MARSHAL, \"a sequence longer than its bound " +
                         std::to_string(base.bound) + "\");");
                    close();
                }
                // The target may be the caller's own vector, passed for an inout or out parameter.
                // Without the clear, the elements read would be appended to those it already
                // holds.
                line(target + ".clear();");
                block("for (uint32_t " + index + " = 0; " + index + " < " + count + "; ++" + index + ")");
                // Each element is read into a fresh local and then moved in, not read through a
                // reference into the vector. This also suits sequence<boolean>, since
                // std::vector<bool> has no real bool elements to refer to.
                line(cxx_type(*base.element) + " " + element + "{};");
                read_value(*base.element, element, r);
                line(target + ".push_back(std::move(" + element + "));");
                close();
            }
            return;
        case Kind::named:
            if (base.named->kind == DefKind::enum_) {
                std::string raw = fresh("_v");
                line("uint32_t " + raw + " = " + r + ".get_ulong();");
                // Enumerators are emitted without explicit values, so they number from 0 and the
                // count is the first invalid value. With three enumerators 0, 1 and 2 pass and 3
                // throws, which keeps the cast below from producing a value with no name.
                block("if (" + raw + " >= " + std::to_string(base.named->enumerators.size()) + "u)");
                line("throw talon::Error(NB_TALON_MARSHAL, \"no enumerator of " + base.named->name +
                     " has that value\");");
                close();
                line(target + " = static_cast<" + qualified(*base.named) + ">(" + raw + ");");
            } else {
                line("unmarshal(" + r + ", " + target + ");");
            }
            return;
        case Kind::void_:
            return;
        }
    }

    // An in argument as a servant gets it: a view into the Request for
    // strings and octet sequences, a value read for anything else.
    void read_argument(const Parameter &p, const std::string &r)
    {
        const Type &base = resolved(p.type);
        // Only pure in parameters become views. An inout string or octet sequence needs storage of
        // its own, because the servant receives it as a reference it may change.
        if (p.direction == Direction::in && base.kind == Kind::string) {
            line("std::string_view " + p.name + " = " + r + ".get_string_view();");
            bound_check(base, p.name, "string", true);
        } else if (p.direction == Direction::in && octet_sequence(p.type)) {
            line("std::span<const uint8_t> " + p.name + " = " + r + ".get_seq_view();");
            bound_check(base, p.name, "sequence", true);
        } else {
            // An out parameter is declared but not read, since the client sends nothing for it.
            // The local exists for the operation to fill and for the reply to be written from.
            line(cxx_type(p.type) + " " + p.name + "{};");
            if (p.direction != Direction::out)
                read_value(p.type, p.name, r);
        }
    }

    // The counter runs on through the whole header instead of restarting per function, so no two
    // calls give the same name even with the same stem. One unbounded sequence of longs read first
    // in a file uses _n1, _i2 and _e3.
    std::string fresh(const std::string &stem) { return stem + std::to_string(++counter_); }

private:
    void bound_check(const Type &base, const std::string &value, const char *what, bool reading = false)
    {
        // A bound of 0 means unbounded and produces no check. Otherwise the limit itself is
        // allowed: with a bound of 16, a size of 16 passes and 17 throws. The reading flag changes
        // only the wording of the message.
        if (base.bound == 0)
            return;
        block("if (" + value + ".size() > " + std::to_string(base.bound) + "u)");
        line(std::string("throw talon::Error(NB_TALON_MARSHAL, \"") + (reading ? "read " : "") + "a " + what +
             " longer than its bound " + std::to_string(base.bound) + "\");");
        close();
    }

    std::ostringstream out_;
    // Counted in levels of four spaces. It must not go below zero, since line() converts it to
    // size_t, so each indent, open or block needs its matching dedent or close.
    int indent_ = 0;
    int counter_ = 0;
};

// The results of an operation: the return value, then each out and inout
// parameter.
struct Results {
    bool has_return = false;
    // Points into the operation's own parameter list, so the operation must outlive this and its
    // parameters must not be moved meanwhile.
    std::vector<const Parameter *> outs;
    bool empty() const { return !has_return && outs.empty(); }
    // True only for a return value with nothing beside it. A void operation with one out parameter
    // is neither empty nor single, so it gets a results struct with one member.
    bool single() const { return has_return && outs.empty(); }
};

// An inout parameter counts as a result here and is also sent as an argument. The order set here,
// return value first and then parameters as declared, is the order in which replies are written
// and read, so both sides depend on it.
Results results_of(const Operation &op)
{
    Results results;
    results.has_return = op.result.kind != Kind::void_;
    for (const Parameter &p : op.parameters)
        if (p.direction != Direction::in)
            results.outs.push_back(&p);
    return results;
}

// The value type an asynchronous form completes with.
std::string async_type(const Operation &op)
{
    Results results = results_of(op);
    if (results.empty())
        return "void";
    if (results.single())
        return cxx_type(op.result);
    return op.name + "_results";
}

// The member of a results struct that holds the return value: "returned",
// unless a parameter has that name.
std::string returned_member(const Operation &op)
{
    std::string name = "returned";
    // Adds underscores until no parameter matches: with a parameter called returned the member
    // becomes returned_. In parameters are compared too, although they are not members of the
    // struct. The loop ends because the parameters are finite and each round tries a longer name.
    for (;;) {
        bool taken = false;
        for (const Parameter &p : op.parameters)
            taken = taken || p.name == name;
        if (!taken)
            return name;
        name += "_";
    }
}

// Walks the parsed definitions in order and prints each through one Writer. A class is printed
// strictly top to bottom, so the order of calls in the methods below is the order of declarations
// in the header.
class Generator {
public:
    explicit Generator(const ParsedFile &parsed) : parsed_(parsed) {}

    // To be called once per Generator: the text accumulates in the Writer, and a second call would
    // append a second header to the first.
    std::string run()
    {
        std::string guard = "TALON_IDL_";
        // Makes a valid macro name: letters are raised to upper case and whatever is not
        // alphanumeric becomes an underscore, so my-file.hpp would give TALON_IDL_MY_FILE_HPP. The
        // casts matter because the cctype functions are undefined for negative values other than
        // EOF.
        for (char c : header_name(parsed_.main_file))
            guard += std::isalnum(static_cast<unsigned char>(c)) != 0
                         ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                         : '_';
        // Only the last path component goes into the banner, with either kind of slash accepted,
        // so the output does not change with the directory the file is named by.
        size_t slash = parsed_.main_file.find_last_of("/\\");
        std::string base = slash == std::string::npos ? parsed_.main_file : parsed_.main_file.substr(slash + 1);
        w_.line("// Generated by talon-idl from " + base + ": edit the IDL file, not this one.");
        w_.line("#ifndef " + guard);
        w_.line("#define " + guard);
        w_.line();
        for (const char *header :
             {"cstdint", "exception", "functional", "span", "string", "string_view", "utility", "vector"})
            w_.line(std::string("#include <") + header + ">");
        w_.line();
        w_.line("#include \"talon.hpp\"");
        for (const std::string &include : parsed_.includes)
            w_.line("#include \"" + header_name(include) + "\"");
        // Top-level definitions that came in from an included IDL file are skipped, as the
        // #include lines above bring in their headers; emitting them here as well would define
        // them twice. The flag is tested at this level only, and a module's body is emitted whole.
        for (const auto &definition : parsed_.definitions)
            if (definition->from_main_file)
                emit(*definition, false);
        w_.line();
        w_.line("#endif // " + guard);
        return w_.text();
    }

private:
    // ---- Definitions -------------------------------------------------------

    void emit(const Definition &d, bool in_class)
    {
        switch (d.kind) {
        case DefKind::module:
            w_.line();
            w_.line("namespace " + d.name + " {");
            for (const auto &inner : d.body)
                emit(*inner, false);
            w_.line();
            w_.line("} // namespace " + d.name);
            return;
        case DefKind::interface:
            interface(d);
            return;
        case DefKind::struct_:
            aggregate(d);
            return;
        case DefKind::exception:
            exception(d);
            return;
        case DefKind::enum_:
            w_.line();
            w_.line("/// " + d.repository_id() + ", carried as a ulong.");
            // The fixed uint32_t base matches the ulong on the wire. The enumerators must stay
            // unnumbered and in IDL order, because read_value accepts exactly the values from 0 up
            // to their count.
            w_.line("enum class " + d.name + " : uint32_t {");
            w_.indent();
            for (const std::string &item : d.enumerators)
                w_.line(item + ",");
            w_.dedent();
            w_.line("};");
            return;
        case DefKind::typedef_:
            w_.line();
            // A bound on the aliased type is lost in this line: string<8> becomes plain
            // std::string. It still takes effect, because the marshalling code resolves the
            // typedef and finds the bound in the parsed type.
            w_.line("using " + d.name + " = " + cxx_type(d.type) + ";");
            return;
        case DefKind::const_:
            w_.line();
            // Inside a class a constexpr data member has to be static. At namespace scope inline
            // makes it one entity shared by the source files that include the header.
            w_.line(std::string(in_class ? "static" : "inline") + " constexpr " + constant(d));
            return;
        }
    }

    static std::string constant(const Definition &d)
    {
        const Type &base = resolved(d.type);
        if (base.kind == Kind::string)
            return "std::string_view " + d.name + " = " + quoted(d.value.text) + ";";
        std::string value = std::to_string(d.value.integer);
        // The literal 2147483648 does not fit an int, so -2147483648 would be the negation of a
        // wider literal. Written as a subtraction, the whole expression stays within int.
        if (d.value.integer == INT32_MIN)
            value = "(-2147483647 - 1)";
        else if (base.kind == Kind::ulong)
            value += "u";
        return cxx_type(d.type) + " " + d.name + " = " + value + ";";
    }

    // Numbers, booleans and enums would start out indeterminate without the {}, as in int32_t
    // balance{}. Strings, vectors and structs initialise themselves.
    void members(const Definition &d)
    {
        for (const Member &m : d.members)
            w_.line(cxx_type(m.type) + " " + m.name + (by_value(m.type) ? "{};" : ";"));
    }

    // Both friends are produced from the same member list in the same order, and that alone keeps
    // reader and writer in step, as no names or tags are written between the members.
    void marshalling(const Definition &d)
    {
        std::string type = d.name;
        w_.line();
        w_.open("friend void marshal(talon::Writer &_w, const " + type + " &_v)");
        for (const Member &m : d.members)
            w_.write_value(m.type, "_v." + m.name, "_w");
        // With no members the bodies would leave their parameters unused, so the casts to void
        // keep compilers from warning about them.
        if (d.members.empty())
            w_.line("(void)_w;");
        if (d.members.empty())
            w_.line("(void)_v;");
        w_.close();
        w_.open("friend void unmarshal(talon::Reader &_r, " + type + " &_v)");
        for (const Member &m : d.members)
            w_.read_value(m.type, "_v." + m.name, "_r");
        if (d.members.empty())
            w_.line("(void)_r;");
        if (d.members.empty())
            w_.line("(void)_v;");
        w_.close();
    }

    void aggregate(const Definition &d)
    {
        w_.line();
        w_.line("/// " + d.repository_id());
        w_.line("struct " + d.name + " {");
        w_.indent();
        members(d);
        w_.line();
        // The defaulted comparison goes member by member and so relies on member structs having
        // one too, which this same method gives them. No constructor is declared, so the struct
        // stays an aggregate and can be brace-initialised.
        w_.line("bool operator==(const " + d.name + " &) const = default;");
        marshalling(d);
        w_.dedent();
        w_.line("};");
    }

    void exception(const Definition &d)
    {
        w_.line();
        w_.line("/// " + d.repository_id() + ": travels as an exception Reply carrying this ID and");
        w_.line("/// EXCEPTION (500), then the members.");
        w_.line("class " + d.name + " : public talon::Error {");
        w_.line("public:");
        w_.indent();
        w_.line("static constexpr std::string_view repository_id = " + quoted(d.repository_id()) + ";");
        w_.line();
        // The stub's _raise_ functions need this form: they create the exception empty, with its
        // code and ID already set, and then unmarshal the members into it.
        w_.line(d.name + "() : talon::Error(NB_TALON_EXCEPTION, repository_id) {}");
        if (!d.members.empty()) {
            std::string parameters;
            for (const Member &m : d.members)
                parameters += (parameters.empty() ? "" : ", ") + cxx_type(m.type) + " _" + m.name;
            // Delegating to the default constructor sets the code and ID in one place, but a
            // delegating constructor cannot also initialise members, so the body assigns them. The
            // parameters carry an underscore to keep them apart from the members they fill. With a
            // single parameter, explicit prevents implicit conversion to the exception.
            w_.open((d.members.size() == 1 ? "explicit " : "") + d.name + "(" + parameters + ") : " + d.name + "()");
            for (const Member &m : d.members)
                w_.line("this->" + m.name + " = std::move(_" + m.name + ");");
            w_.close();
            w_.line();
        }
        members(d);
        marshalling(d);
        w_.dedent();
        w_.line("};");
    }

    // ---- Interfaces --------------------------------------------------------

    static std::string parameter_list(const Operation &op, bool with_outs)
    {
        std::string list;
        for (const Parameter &p : op.parameters) {
            if (p.direction == Direction::out && !with_outs)
                continue;
            std::string type = with_outs && p.direction != Direction::in ? cxx_type(p.type) + " &" : in_type(p.type);
            // Reference types already end in an ampersand that sits against the name; others need
            // a space before it.
            if (type.back() != '&')
                type += " ";
            list += (list.empty() ? "" : ", ") + type + p.name;
        }
        return list;
    }

    // The stub uses this to decide whether to write arguments, and the servant whether to fetch a
    // Reader for them, so both sides agree on when a request has a body.
    static bool writes_arguments(const Operation &op)
    {
        for (const Parameter &p : op.parameters)
            if (p.direction != Direction::out)
                return true;
        return false;
    }

    // Emits the lambda that marshals the arguments, between the start of a call and its end. It
    // captures the function's parameters by reference, so whatever receives it has to run it
    // before the generated function returns.
    void fill_lambda(const Operation &op, const std::string &head, const std::string &tail)
    {
        if (!writes_arguments(op)) {
            w_.line(head + "[](talon::Writer &) {}" + tail);
            return;
        }
        w_.line(head + "[&](talon::Writer &_w) {");
        w_.indent();
        for (const Parameter &p : op.parameters)
            if (p.direction != Direction::out)
                w_.write_value(p.type, p.name, "_w");
        w_.dedent();
        w_.line("}" + tail);
    }

    void interface(const Definition &d)
    {
        std::string id = quoted(d.repository_id());
        w_.line();
        w_.line("/// Client stub of " + d.repository_id() + ": typed calls on a talon::Object.");
        w_.line("class " + d.name + " {");
        w_.line("public:");
        w_.indent();
        w_.line("static constexpr std::string_view repository_id = " + id + ";");
        // Nested types come first, then the results structs, because the signatures of the
        // operations further down name them and a class member's signature can use only names
        // already declared.
        for (const auto &inner : d.body)
            emit(*inner, true);
        for (const Operation &op : d.operations)
            if (!results_of(op).empty() && !results_of(op).single() && !op.oneway)
                results_struct(op);
        w_.line();
        w_.line("/// Holds no object: every call throws until one is moved in.");
        w_.line(d.name + "() = default;");
        w_.line("/// Calls `object`.");
        w_.line("explicit " + d.name + "(talon::Object object) noexcept : _object(std::move(object)) {}");
        w_.line("/// The object at `url`, for synchronous calls.");
        w_.open("static " + d.name +
                " from_url(const std::string &url, uint32_t timeout_ms = talon::default_timeout_ms)");
        w_.line("return " + d.name + "(talon::Object::from_url(url, timeout_ms));");
        w_.close();
        w_.line("/// The object at `url`, bound to `dispatcher` for the _async and _co forms too.");
        w_.open("static " + d.name +
                " from_url(talon::Dispatcher &dispatcher, const std::string &url, uint32_t timeout_ms = "
                "talon::default_timeout_ms)");
        w_.line("return " + d.name + "(talon::Object::from_url(dispatcher, url, timeout_ms));");
        w_.close();
        w_.line("/// The object called.");
        w_.line("talon::Object &object() noexcept { return _object; }");
        w_.line("/// Writes the oneway calls held back.");
        w_.line("void flush() { _object.flush(); }");
        for (const Operation &op : d.operations)
            stub_operation(op);
        // The private label must appear once, before the first _raise_ function, or straight
        // before _object when no operation raises anything. The stubs above may still use these
        // members, since function bodies inside a class see the whole class.
        bool private_part = false;
        for (const Operation &op : d.operations) {
            if (op.raises.empty())
                continue;
            if (!private_part) {
                w_.dedent();
                w_.line();
                w_.line("private:");
                w_.indent();
                private_part = true;
            }
            raise_function(op);
        }
        if (!private_part) {
            w_.dedent();
            w_.line();
            w_.line("private:");
            w_.indent();
        }
        w_.line("talon::Object _object;");
        w_.dedent();
        w_.line("};");
        // The servant follows the finished stub class because its signatures may name types nested
        // in the interface, which are written qualified through that class.
        servant(d);
    }

    void results_struct(const Operation &op)
    {
        Results results = results_of(op);
        w_.line();
        w_.line("/// What " + op.name + " gives back, for its _async and _co forms.");
        w_.line("struct " + op.name + "_results {");
        w_.indent();
        // Out and inout members keep their parameter names, so only the return value needs a name
        // chosen to avoid a clash.
        if (results.has_return)
            w_.line(cxx_type(op.result) + " " + returned_member(op) + (by_value(op.result) ? "{};" : ";"));
        for (const Parameter *p : results.outs)
            w_.line(cxx_type(p->type) + " " + p->name + (by_value(p->type) ? "{};" : ";"));
        w_.dedent();
        w_.line("};");
    }

    // Compares the ID in the reply with each exception the operation declares. With no match the
    // function simply returns, and its callers rely on that: they rethrow the original
    // ExceptionReply right after the call. If the members cannot be decoded, the marshalling error
    // leaves instead of the typed exception.
    void raise_function(const Operation &op)
    {
        w_.line("// Throws the typed exception an exception Reply to " + op.name + " carries, if it");
        w_.line("// is one the operation raises.");
        w_.open("static void _raise_" + op.name + "(const talon::ExceptionReply &_failure)");
        for (const Definition *raised : op.raises) {
            w_.block("if (_failure.repository_id() == " + qualified(*raised) + "::repository_id)");
            w_.line(qualified(*raised) + " _raised;");
            w_.line("talon::Reply _members = _failure.members();");
            w_.line("unmarshal(_members.results(), _raised);");
            w_.line("throw _raised;");
            w_.close();
        }
        w_.close();
    }

    // Reads the results in `r` into locals (sync) or a value (async).
    void read_results(const Operation &op, const std::string &r, bool into_references)
    {
        Results results = results_of(op);
        if (results.has_return)
            w_.read_value(op.result, "_returned", r);
        for (const Parameter *p : results.outs)
            w_.read_value(p->type, into_references ? p->name : "_values." + p->name, r);
    }

    void stub_operation(const Operation &op)
    {
        Results results = results_of(op);
        std::string name = quoted(op.name);
        w_.line();
        // A oneway has no reply to read, so it is finished here, before the exception handling and
        // the _async and _co forms.
        if (op.oneway) {
            w_.line("/// oneway: held back with the others (talon::Object::post) until flush(),");
            w_.line("/// the next call, or a full batch.");
            w_.open("void " + op.name + "(" + parameter_list(op, true) + ")");
            fill_lambda(op, "_object.post(" + name + ", ", ");");
            w_.close();
            return;
        }
        std::string returns = results.has_return ? cxx_type(op.result) : "void";
        w_.open(returns + " " + op.name + "(" + parameter_list(op, true) + ")");
        if (!op.raises.empty()) {
            w_.line("try {");
            w_.indent();
        }
        fill_lambda(op, "talon::ReplyView _reply = _object.call(" + name + ", ", ");");
        if (results.empty()) {
            w_.line("(void)_reply;");
        } else {
            w_.line("talon::Reader &_r = _reply.results();");
            if (results.has_return)
                w_.line(cxx_type(op.result) + " _returned{};");
            // Results go straight into the caller's references, in order. If a later one fails to
            // decode, the earlier parameters already hold their new values.
            read_results(op, "_r", true);
            if (results.has_return)
                w_.line("return _returned;");
        }
        // The handler tries the typed exceptions first. If _raise_ returns, none matched, and the
        // bare throw passes on the ExceptionReply itself. Other errors are not caught here.
        if (!op.raises.empty()) {
            w_.dedent();
            w_.line("} catch (const talon::ExceptionReply &_failure) {");
            w_.indent();
            w_.line("_raise_" + op.name + "(_failure);");
            w_.line("throw;");
            w_.close();
        }
        w_.close();
        async_operation(op);
    }

    // Emits two forms: _async, which takes a completion callback, and _co, which wraps _async in
    // an Awaitable. Out parameters vanish from both signatures, since their values arrive in the
    // result.
    void async_operation(const Operation &op)
    {
        Results results = results_of(op);
        std::string value = async_type(op);
        std::string result = "talon::Result<" + value + ">";
        std::string inputs = parameter_list(op, false);
        std::string sep = inputs.empty() ? "" : ", ";
        w_.line("/// " + op.name + " on a bound object, completing later from its dispatcher's loop:");
        w_.line("/// _done(" + result + " &) runs once (taken by value, as call_async takes its own).");
        w_.line("template <class Done>");
        w_.open("talon::PendingCall " + op.name + "_async(" + inputs + sep +
                "Done _done, uint32_t _timeout_ms = talon::default_timeout_ms)");
        w_.line("return _object.call_async(");
        w_.indent();
        w_.line(quoted(op.name) + ",");
        fill_lambda(op, "", ",");
        // The callback owns _done and captures nothing else. It can still call _raise_ because
        // that function is static, so the callback holds no pointer to the stub. It is mutable so
        // that a _done with a non-const call operator works.
        w_.line("[_done = std::move(_done)](talon::CallOutcome &_outcome) mutable {");
        w_.indent();
        w_.line(result + " _result;");
        w_.line("try {");
        w_.indent();
        // The inner try turns an ExceptionReply into its typed exception. That one is thrown from
        // inside a handler, so only an enclosing try can catch it, which is why the two are
        // nested.
        if (!op.raises.empty()) {
            w_.line("try {");
            w_.line("    _outcome.throw_failure();");
            w_.line("} catch (const talon::ExceptionReply &_failure) {");
            w_.line("    _raise_" + op.name + "(_failure);");
            w_.line("    throw;");
            w_.line("}");
        } else {
            w_.line("_outcome.throw_failure();");
        }
        if (results.empty()) {
            w_.line("_result.set();");
        } else {
            w_.line("talon::Reader &_r = _outcome.reply().results();");
            if (results.single()) {
                w_.line(cxx_type(op.result) + " _returned{};");
                read_results(op, "_r", false);
                w_.line("_result.set(std::move(_returned));");
            } else {
                w_.line(value + " _values;");
                // Binding _returned to the struct's member lets read_results use the same name
                // here as in the synchronous stub, with no copy afterwards.
                if (results.has_return)
                    w_.line(cxx_type(op.result) + " &_returned = _values." + returned_member(op) + ";");
                read_results(op, "_r", false);
                w_.line("_result.set(std::move(_values));");
            }
        }
        w_.dedent();
        // Failures of the call and errors while decoding both end up in the result, so _done sees
        // one kind of outcome.
        w_.line("} catch (...) {");
        w_.line("    _result.fail(std::current_exception());");
        w_.line("}");
        // Called after the try block has closed. If _done itself throws, the exception is not
        // caught and turned into a second call of _done with a failure.
        w_.line("_done(_result);");
        w_.dedent();
        w_.line("},");
        w_.line("_timeout_ms);");
        w_.dedent();
        w_.close();

        // The lambda captures arguments by copy because it outlives the _co function. A vector
        // taken by reference is copied whole, a view only as pointer and length. The stub is
        // captured as a plain pointer, so it must still exist when the call starts. For in long a,
        // out long b, inout string c the captures are this, a, c and the forwarded names are a, c.
        std::string captures = "this";
        std::string names;
        for (const Parameter &p : op.parameters) {
            if (p.direction == Direction::out)
                continue;
            captures += ", " + p.name;
            names += p.name + ", ";
        }
        w_.line("/// co_await " + op.name + "_co(...) inside a coroutine on the bound object's loop:");
        w_.line("/// the call starts when awaited; views among the arguments must stay valid till then.");
        w_.open("talon::Awaitable<" + value + "> " + op.name + "_co(" + inputs + sep +
                "uint32_t _timeout_ms = talon::default_timeout_ms)");
        w_.line("return talon::Awaitable<" + value + ">([" + captures + ", _timeout_ms](std::function<void(" + result +
                " &)> _done) {");
        w_.line("    return " + op.name + "_async(" + names + "std::move(_done), _timeout_ms);");
        w_.line("});");
        w_.close();
    }

    // ---- Servants ----------------------------------------------------------

    void servant(const Definition &d)
    {
        std::string name = d.name + "Servant";
        w_.line();
        w_.line("/// Servant base of " + d.repository_id() + ": implement each operation; serve()");
        w_.line("/// registers the object, which must outlive its registration. An operation");
        w_.line("/// may keep its Request to answer later (request().defer(), then the static");
        w_.line("/// reply_ functions), or reply itself (request().reply()): what it returns");
        w_.line("/// is then not sent. Throwing talon::Error sends the system exception for");
        w_.line("/// its code; throwing a raised exception sends that exception.");
        w_.line("class " + name + " {");
        w_.line("public:");
        w_.indent();
        w_.line("static constexpr std::string_view repository_id = " + quoted(d.repository_id()) + ";");
        w_.line();
        w_.line(name + "() = default;");
        // Copying is disabled because the handler that serve registers holds this, and a copy
        // would not be the object registered.
        w_.line(name + "(const " + name + " &) = delete;");
        w_.line(name + " &operator=(const " + name + " &) = delete;");
        w_.line("virtual ~" + name + "() = default;");
        for (const Operation &op : d.operations) {
            Results results = results_of(op);
            std::string returns = results.has_return ? cxx_type(op.result) : "void";
            w_.line("virtual " + returns + " " + op.name + "(" + parameter_list(op, true) + ") = 0;");
        }
        w_.line();
        w_.line("/// Registers this servant under `key` (see talon::Orb::add_servant); the");
        w_.line("/// reference names the interface's repository ID.");
        w_.open("talon::Object serve(talon::Orb &orb, std::string_view key, const char *protocol = nullptr)");
        w_.line("return orb.add_servant(");
        w_.line("    key, [this](talon::Request &_request) { dispatch(_request); }, protocol, repository_id);");
        w_.close();
        w_.line();
        w_.line("/// Serves one Request: reads the arguments, calls the operation, replies;");
        w_.line("/// an operation it does not know is BAD_OPERATION, unreadable arguments MARSHAL.");
        w_.open("virtual void dispatch(talon::Request &_request)");
        // Must come before the operation tests, so that request() already works when the
        // implementation runs.
        w_.line("_Current _current(_serving, _request);");
        for (const Operation &op : d.operations) {
            w_.block("if (_request.is(" + quoted(op.name) + "))");
            w_.line("return _dispatch_" + op.name + "(_request);");
            w_.close();
        }
        w_.line("throw talon::Error(NB_TALON_BAD_OPERATION, \"no such operation on " + d.repository_id() + "\");");
        w_.close();
        for (const Operation &op : d.operations)
            late_reply(op);
        // Collects each raised exception once, in order of first use. Two operations raising the
        // same exception would otherwise produce two identical reply_exception overloads, which
        // does not compile. Definitions are compared by address, so the same exception has to be
        // the same Definition object.
        std::vector<const Definition *> raised;
        for (const Operation &op : d.operations)
            for (const Definition *e : op.raises)
                if (std::find(raised.begin(), raised.end(), e) == raised.end())
                    raised.push_back(e);
        for (const Definition *e : raised) {
            w_.line();
            w_.line("/// Answers a Request kept for later with the exception.");
            w_.open("static void reply_exception(talon::DeferredReply &_reply, const " + qualified(*e) + " &_raised)");
            w_.line("_reply.reply_exception(" + qualified(*e) +
                    "::repository_id, _raised.code(), [&](talon::Writer &_w) { marshal(_w, _raised); });");
            w_.close();
        }
        w_.dedent();
        w_.line();
        w_.line("protected:");
        w_.indent();
        w_.line("/// The Request being served (inside an operation only).");
        w_.open("talon::Request &request() const");
        w_.line("if (_serving == nullptr)");
        w_.line("    throw talon::Error(NB_TALON_BAD_VALUE, \"request() outside an operation\");");
        w_.line("return *_serving;");
        w_.close();
        w_.dedent();
        w_.line();
        w_.line("private:");
        w_.indent();
        w_.line("// Names the Request being served while dispatch runs.");
        // The previous pointer is saved rather than reset to null, so if an operation leads to
        // another dispatch on the same servant, the outer one finds its own Request again. The
        // destructor also restores it when an operation throws.
        w_.line("struct _Current {");
        w_.line("    _Current(talon::Request *&slot, talon::Request &request) noexcept");
        w_.line("        : _slot(slot), _saved(slot) { slot = &request; }");
        w_.line("    ~_Current() { _slot = _saved; }");
        w_.line("    _Current(const _Current &) = delete;");
        w_.line("    _Current &operator=(const _Current &) = delete;");
        w_.line("    talon::Request *&_slot;");
        w_.line("    talon::Request *_saved;");
        w_.line("};");
        for (const Operation &op : d.operations)
            dispatch_operation(op);
        w_.line();
        w_.line("talon::Request *_serving = nullptr;");
        w_.dedent();
        w_.line("};");
    }

    // Results are written under their IDL names, so the enclosing generated function must have
    // locals or parameters with those names. Return value first, then outs in declared order, as
    // read_results expects.
    void write_results(const Operation &op, const std::string &returned)
    {
        Results results = results_of(op);
        if (results.has_return)
            w_.write_value(op.result, returned, "_w");
        for (const Parameter *p : results.outs)
            w_.write_value(p->type, p->name, "_w");
    }

    // These functions are static because the answer needs only the DeferredReply, not the servant.
    // Oneway operations get none, having no reply to send.
    void late_reply(const Operation &op)
    {
        if (op.oneway)
            return;
        Results results = results_of(op);
        std::string list;
        if (results.has_return)
            list += ", " + in_type(op.result) + (in_type(op.result).back() == '&' ? "" : " ") + "_returned";
        for (const Parameter *p : results.outs)
            list += ", " + in_type(p->type) + (in_type(p->type).back() == '&' ? "" : " ") + p->name;
        w_.line();
        w_.line("/// Answers a Request of " + op.name + " kept for later with its results.");
        w_.open("static void reply_" + op.name + "(talon::DeferredReply &_reply" + list + ")");
        if (results.empty()) {
            w_.line("_reply.reply();");
        } else {
            w_.line("_reply.reply([&](talon::Writer &_w) {");
            w_.indent();
            write_results(op, "_returned");
            w_.dedent();
            w_.line("});");
        }
        w_.close();
    }

    void dispatch_operation(const Operation &op)
    {
        Results results = results_of(op);
        w_.line();
        w_.open("void _dispatch_" + op.name + "(talon::Request &_request)");
        bool reads = writes_arguments(op);
        if (reads)
            w_.line("talon::Reader &_r = _request.args();");
        // Arguments are read in declared order, the order in which the stub's lambda wrote them.
        // Out parameters read nothing and only declare a local, so the Reader is not named when
        // there are no inputs.
        for (const Parameter &p : op.parameters)
            w_.read_argument(p, "_r");
        std::string arguments;
        // Arguments are passed by their plain names: an out or inout binds to the local declared
        // above, and after the call that local holds the value to send.
        for (const Parameter &p : op.parameters)
            arguments += (arguments.empty() ? "" : ", ") + p.name;
        std::string call = op.name + "(" + arguments + ");";
        if (results.has_return) {
            // Declared ahead of the try block, as the reply that uses it is written after that
            // block ends.
            w_.line(cxx_type(op.result) + " _returned{};");
            call = "_returned = " + call;
        }
        if (op.raises.empty()) {
            w_.line(call);
        } else {
            w_.line("try {");
            w_.line("    " + call);
            // Each handler line also closes the block before it, and one brace after the loop
            // closes the last. Exceptions the operation does not declare are not caught here and
            // leave dispatch.
            for (const Definition *e : op.raises) {
                w_.line("} catch (const " + qualified(*e) + " &_raised) {");
                w_.indent();
                w_.line("_request.reply_exception(" + qualified(*e) + "::repository_id, _raised.code(),");
                w_.line("                         [&](talon::Writer &_w) { marshal(_w, _raised); });");
                w_.line("return;");
                w_.dedent();
            }
            w_.line("}");
        }
        // Without this test, an operation that replied by itself would be answered twice, a
        // deferred one too early, and a oneway although no answer is expected. The return value
        // and outs are dropped in these cases.
        w_.line("if (_request.oneway() || _request.replied() || _request.deferred())");
        w_.line("    return;");
        if (results.empty()) {
            w_.line("_request.reply();");
        } else {
            w_.line("_request.reply([&](talon::Writer &_w) {");
            w_.indent();
            write_results(op, "_returned");
            w_.dedent();
            w_.line("});");
        }
        w_.close();
    }

    // A reference, not a copy: the parsed file must outlive the Generator.
    const ParsedFile &parsed_;
    Writer w_;
};

} // namespace

// A fresh Generator for each call restarts the name counter, so numbered names do not depend on
// files generated earlier. The header comes back as text, and writing it out is left to the
// caller.
std::string generate_cpp(const ParsedFile &parsed)
{
    return Generator(parsed).run();
}

} // namespace idl

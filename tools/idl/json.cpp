// talon-idl --json: the parsed tree for other back ends, so that none needs
// a parser of its own. Types are spelled out; named types refer to their
// definition by scoped name ("echo::Point").
#include <cstdio>
#include <sstream>

#include "idl.h"

namespace idl {

namespace {

// Quotes a value as a JSON string and escapes what JSON reserves. The cast to unsigned matters:
// where char is signed, a byte of 0x80 or more is negative, so comparing it directly would take it
// for a control character. Such bytes are copied as they are.
std::string text(const std::string &value)
{
    std::string out = "\"";
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// With no default case, a compiler that checks enum switches can point at a newly added Kind.
// Until it gets a case, such a kind would be written as "void".
const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::boolean:
        return "boolean";
    case Kind::octet:
        return "octet";
    case Kind::short_:
        return "short";
    case Kind::ushort:
        return "unsigned short";
    case Kind::long_:
        return "long";
    case Kind::ulong:
        return "unsigned long";
    case Kind::string:
        return "string";
    case Kind::sequence:
        return "sequence";
    case Kind::named:
        return "named";
    case Kind::void_:
        break;
    }
    return "void";
}

const char *definition_kind(DefKind kind)
{
    switch (kind) {
    case DefKind::module:
        return "module";
    case DefKind::interface:
        return "interface";
    case DefKind::struct_:
        return "struct";
    case DefKind::exception:
        return "exception";
    case DefKind::enum_:
        return "enum";
    case DefKind::typedef_:
        return "typedef";
    case DefKind::const_:
        break;
    }
    return "const";
}

const char *direction_name(Direction direction)
{
    switch (direction) {
    case Direction::in:
        return "in";
    case Direction::out:
        return "out";
    case Direction::inout:
        break;
    }
    return "inout";
}

// Recurses through element types, so a sequence must have its element set and a named type its
// definition; both pointers are followed unchecked. A zero bound is left out, so a missing "bound"
// means unbounded. A sequence of at most 4 strings of at most 8 gives {"kind": "sequence",
// "bound": 4, "element": {"kind": "string", "bound": 8}}.
std::string type_json(const Type &type)
{
    std::string out = "{\"kind\": " + text(kind_name(type.kind));
    if (type.bound != 0)
        out += ", \"bound\": " + std::to_string(type.bound);
    if (type.kind == Kind::sequence)
        out += ", \"element\": " + type_json(*type.element);
    // The recursion ends at a name: a typedef is not followed to its target, and "of" tells the
    // reader what sort of definition to look up.
    if (type.kind == Kind::named)
        out +=
            ", \"name\": " + text(type.named->scoped_name()) + ", \"of\": " + text(definition_kind(type.named->kind));
    return out + "}";
}

// Writes the tree depth first into one stream. Nothing clears that stream, so each object serves a
// single run().
class Json {
public:
    std::string run(const ParsedFile &parsed)
    {
        out_ << "{\n  \"file\": " << text(parsed.main_file) << ",\n  \"includes\": [";
        for (size_t i = 0; i < parsed.includes.size(); ++i)
            out_ << (i == 0 ? "" : ", ") << text(parsed.includes[i]);
        out_ << "],\n  \"definitions\": ";
        definitions(parsed.definitions, 1);
        out_ << "\n}\n";
        return out_.str();
    }

private:
    void pad(int depth) { out_ << std::string(static_cast<size_t>(depth) * 2, ' '); }

    // Starts at the current output position, after the caller's key; only the entries and the
    // closing bracket are indented. At depth 1 the entries get 4 spaces and the bracket 2, which
    // lines it up with the "definitions" key.
    void definitions(const std::vector<std::unique_ptr<Definition>> &body, int depth)
    {
        if (body.empty()) {
            out_ << "[]";
            return;
        }
        out_ << "[\n";
        for (size_t i = 0; i < body.size(); ++i) {
            pad(depth + 1);
            definition(*body[i], depth + 1);
            // JSON allows no trailing comma, so the last entry gets only the newline.
            out_ << (i + 1 < body.size() ? ",\n" : "\n");
        }
        pad(depth);
        out_ << "]";
    }

    // Writes the fields common to all kinds, then those of the kind at hand. Definitions from
    // included files are written too; "main_file" is what lets a reader tell them apart.
    void definition(const Definition &d, int depth)
    {
        out_ << "{\"kind\": " << text(definition_kind(d.kind)) << ", \"name\": " << text(d.name)
             << ", \"scoped_name\": " << text(d.scoped_name()) << ", \"repository_id\": " << text(d.repository_id())
             << ", \"file\": " << text(d.file) << ", \"line\": " << d.at.line
             << ", \"main_file\": " << (d.from_main_file ? "true" : "false");
        switch (d.kind) {
        case DefKind::module:
            out_ << ", \"definitions\": ";
            // Passes on its own depth, since definitions() indents the entries one level further.
            definitions(d.body, depth);
            break;
        case DefKind::interface:
            out_ << ", \"definitions\": ";
            definitions(d.body, depth);
            out_ << ", \"operations\": ";
            operations(d, depth);
            break;
        case DefKind::struct_:
        case DefKind::exception:
            out_ << ", \"members\": [";
            for (size_t i = 0; i < d.members.size(); ++i)
                out_ << (i == 0 ? "" : ", ") << "{\"name\": " << text(d.members[i].name)
                     << ", \"type\": " << type_json(d.members[i].type) << "}";
            out_ << "]";
            break;
        case DefKind::enum_:
            out_ << ", \"enumerators\": [";
            for (size_t i = 0; i < d.enumerators.size(); ++i)
                out_ << (i == 0 ? "" : ", ") << text(d.enumerators[i]);
            out_ << "]";
            break;
        case DefKind::typedef_:
            out_ << ", \"type\": " << type_json(d.type);
            break;
        case DefKind::const_:
            out_ << ", \"type\": " << type_json(d.type) << ", \"value\": ";
            // The flag in the value, not the declared type, decides between a quoted string and a
            // bare number.
            if (d.value.is_string)
                out_ << text(d.value.text);
            else
                out_ << d.value.integer;
            break;
        }
        out_ << "}";
    }

    // Puts each operation on a line of its own, with its parameters and exceptions inline. An
    // operation without a result still has "result", of kind "void".
    void operations(const Definition &d, int depth)
    {
        if (d.operations.empty()) {
            out_ << "[]";
            return;
        }
        out_ << "[\n";
        for (size_t i = 0; i < d.operations.size(); ++i) {
            const Operation &op = d.operations[i];
            pad(depth + 1);
            out_ << "{\"name\": " << text(op.name) << ", \"oneway\": " << (op.oneway ? "true" : "false")
                 << ", \"result\": " << type_json(op.result) << ", \"parameters\": [";
            for (size_t j = 0; j < op.parameters.size(); ++j) {
                const Parameter &p = op.parameters[j];
                out_ << (j == 0 ? "" : ", ") << "{\"name\": " << text(p.name)
                     << ", \"direction\": " << text(direction_name(p.direction)) << ", \"type\": " << type_json(p.type)
                     << "}";
            }
            out_ << "], \"raises\": [";
            for (size_t j = 0; j < op.raises.size(); ++j)
                out_ << (j == 0 ? "" : ", ") << text(op.raises[j]->scoped_name());
            out_ << "]}" << (i + 1 < d.operations.size() ? ",\n" : "\n");
        }
        pad(depth);
        out_ << "]";
    }

    std::ostringstream out_;
};

} // namespace

// A fresh writer for each call keeps the output of one tree out of the next.
std::string generate_json(const ParsedFile &parsed)
{
    return Json().run(parsed);
}

} // namespace idl

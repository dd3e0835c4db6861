// talon-idl's recursive-descent parser. Names are declared before use, as
// IDL requires, so one pass both reads and resolves. An error inside a
// definition is reported, the rest of that definition skipped (to its ';'
// or the '}' that closes the scope) and parsing goes on with the next one.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "idl.h"
#include "lexer.h"

namespace idl {

// Scope {A, B} with name C gives A::B::C; a definition outside any module gives just its name. The
// local string hides the member, hence this->name.
std::string Definition::scoped_name() const
{
    std::string name;
    for (const std::string &part : scope)
        name += part + "::";
    return name + this->name;
}

// Same parts as scoped_name() but joined with slashes: scope {A, B} with name C gives
// IDL:A/B/C:1.0. The version is fixed.
std::string Definition::repository_id() const
{
    std::string id = "IDL:";
    for (const std::string &part : scope)
        id += part + "/";
    return id + name + ":1.0";
}

std::string header_name(const std::string &idl_file)
{
    size_t slash = idl_file.find_last_of("/\\");
    std::string base = slash == std::string::npos ? idl_file : idl_file.substr(slash + 1);
    return base + ".hpp";
}

namespace {

// Thrown once an error has been reported, to give up on one definition.
struct Skip {};

// Words the generated C++ cannot use as names.
const std::set<std::string> cxx_keywords = {
    "alignas",     "alignof",    "and",          "and_eq",    "asm",          "auto",
    "bitand",      "bitor",      "bool",         "break",     "case",         "catch",
    "char",        "char8_t",    "char16_t",     "char32_t",  "class",        "compl",
    "concept",     "const_cast", "consteval",    "constexpr", "constinit",    "continue",
    "co_await",    "co_return",  "co_yield",     "decltype",  "default",      "delete",
    "do",          "double",     "dynamic_cast", "else",      "explicit",     "export",
    "extern",      "false",      "float",        "for",       "friend",       "goto",
    "if",          "inline",     "int",          "mutable",   "namespace",    "new",
    "noexcept",    "not",        "not_eq",       "nullptr",   "operator",     "or",
    "or_eq",       "private",    "protected",    "public",    "register",     "reinterpret_cast",
    "requires",    "return",     "signed",       "sizeof",    "static",       "static_assert",
    "static_cast", "switch",     "template",     "this",      "thread_local", "throw",
    "true",        "try",        "typeid",       "typename",  "using",        "virtual",
    "volatile",    "wchar_t",    "while",        "xor",       "xor_eq",       "NULL",
    "std",         "talon"};

// Reserved words of the IDL subset, and those of the full language that
// the subset refuses by name.
const std::set<std::string> idl_keywords = {"module", "interface", "struct", "exception", "enum", "typedef",
                                            "const",  "oneway",    "void",   "in",        "out",  "inout",
                                            "raises", "boolean",   "octet",  "short",     "long", "unsigned",
                                            "string", "sequence",  "TRUE",   "FALSE"};
const std::set<std::string> refused_words = {
    "float",  "double",      "char",     "wchar",     "wstring",   "any",       "Object",    "fixed",     "union",
    "switch", "case",        "default",  "attribute", "readonly",  "valuetype", "abstract",  "local",     "native",
    "custom", "truncatable", "supports", "public",    "private",   "factory",   "eventtype", "component", "home",
    "typeid", "typeprefix",  "import",   "context",   "ValueBase", "getraises", "setraises", "int8",      "uint8",
    "int16",  "uint16",      "int32",    "uint32",    "int64",     "uint64",    "bitset",    "bitmask",   "map"};

// Names the generated stub and servant classes use themselves.
const std::set<std::string> generated_names = {"object",        "from_url", "dispatch", "serve",    "request",
                                               "repository_id", "flush",    "marshal",  "unmarshal"};

// Tested by aggregate() for exception members only; a struct may have members of these names.
const std::set<std::string> exception_reserved = {"code", "name", "what", "repository_id"};

// The kinds constant() evaluates as integer expressions. boolean is not among them, so a boolean
// constant is refused.
bool integer_kind(Kind kind)
{
    return kind == Kind::octet || kind == Kind::short_ || kind == Kind::ushort || kind == Kind::long_ ||
           kind == Kind::ulong;
}

// The type a typedef chain ends at.
const Type &resolved(const Type &type)
{
    // A pointer, since a reference could not be moved along the chain. The walk ends because a
    // typedef's type is read before the typedef is added, so it can name only earlier definitions
    // and no cycle can form.
    const Type *t = &type;
    while (t->kind == Kind::named && t->named->kind == DefKind::typedef_)
        t = &t->named->type;
    return *t;
}

// One instance reads the main file and everything it includes. tokens_, pos_, main_, file_ and
// depth_ describe the file being read; scopes_, open_ and read_once_ span them all. Each method
// starts at the current token and leaves pos_ behind what it read. Errors travel as Skip to the
// nearest loop that can go on.
class Parser {
public:
    // All three are kept by reference and must outlive the parser.
    Parser(ParsedFile &parsed, const ParseOptions &options, Diagnostics &diagnostics)
        : parsed_(parsed), options_(options), diagnostics_(diagnostics)
    {}

    // Reads one file from start to end. include() calls it again while an outer file is half read,
    // so the outer file's position and tokens are put aside here and restored at the end.
    void file(const std::string &name, const std::string &text, bool main, uint32_t depth)
    {
        std::vector<Lexeme> tokens = lex(name, text, diagnostics_);
        // Each file has its own tokens; the scopes carry over.
        std::swap(tokens, tokens_);
        // depth_ is not among the values saved here; include() restores it itself.
        size_t saved_pos = pos_;
        bool saved_main = main_;
        std::string saved_file = file_;
        pos_ = 0;
        main_ = main;
        file_ = name;
        // The main file is entered here, the others in include(). Without this an included file
        // that includes the main one would read it a second time instead of being reported as a
        // cycle.
        if (main) {
            open_.push_back(name);
            read_once_.insert(name);
        }
        depth_ = depth;
        // Included files append to the same top-level list, so a definition from an include comes
        // before those that follow the directive. definitions() catches every Skip itself, so the
        // restoring below happens after errors too.
        definitions(parsed_.definitions, true);
        // Swapping exchanges the buffers and leaves the elements in place, so references to the
        // outer file's lexemes, held by callers up the stack, stay valid.
        std::swap(tokens, tokens_);
        pos_ = saved_pos;
        main_ = saved_main;
        file_ = saved_file;
    }

private:
    // ---- Tokens ----------------------------------------------------------

    const Lexeme &peek(size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
    // Stops at the last token, Token::end, and returns it again on further calls. Loops that take
    // tokens must therefore test for the end themselves. The reference outlives the step forward,
    // because tokens are not changed while a file is parsed.
    const Lexeme &take()
    {
        const Lexeme &lexeme = peek();
        if (pos_ + 1 < tokens_.size())
            ++pos_;
        return lexeme;
    }
    bool is(const char *punct, size_t ahead = 0) const
    {
        return peek(ahead).token == Token::punct && peek(ahead).text == punct;
    }
    bool is_word(const char *word, size_t ahead = 0) const
    {
        return peek(ahead).token == Token::identifier && peek(ahead).text == word;
    }
    // Takes the token only when it matches, so a chain of accept() calls can try alternatives
    // without losing anything.
    bool accept(const char *punct)
    {
        if (!is(punct))
            return false;
        take();
        return true;
    }
    // The one place that throws Skip. The handlers are in definitions(), interface_body() and, for
    // an #include, definition(); what a caller had not yet added to the tree is dropped on the
    // way.
    [[noreturn]] void fail(const Location &at, const std::string &message)
    {
        diagnostics_.error(at, message);
        throw Skip{};
    }
    // For messages only. A string's contents are left out, as they could be long or unprintable.
    static std::string shown(const Lexeme &lexeme)
    {
        switch (lexeme.token) {
        case Token::end:
            return "the end of the file";
        case Token::string:
            return "a string";
        case Token::include:
            return "#include";
        default:
            return "'" + lexeme.text + "'";
        }
    }
    void expect(const char *punct, const char *where)
    {
        if (!accept(punct))
            fail(peek().at, std::string("expected '") + punct + "' " + where + ", found " + shown(peek()));
    }
    void expect_word(const char *word)
    {
        if (!is_word(word))
            fail(peek().at, std::string("expected '") + word + "', found " + shown(peek()));
        take();
    }
    // An identifier that names something new.
    std::string new_name(const char *what)
    {
        // Both word lists are tested on the text as written, before the underscore goes. So
        // _module is accepted and becomes module, while _struct passes here and is refused further
        // down, because struct is a C++ keyword as well.
        const Lexeme &lexeme = peek();
        if (lexeme.token != Token::identifier)
            fail(lexeme.at, std::string("expected ") + what + ", found " + shown(lexeme));
        if (refused_words.count(lexeme.text) != 0)
            unsupported(lexeme);
        if (idl_keywords.count(lexeme.text) != 0)
            fail(lexeme.at, "'" + lexeme.text + "' is a reserved word, not " + what);
        take();
        // start() reads this to place its definition, so start() has to run before the next new
        // name is read: members and enumerators would otherwise move it.
        name_at_ = lexeme.at;
        std::string name = lexeme.text;
        // A leading underscore escapes a name that would be a keyword.
        if (name[0] == '_')
            name.erase(0, 1);
        // Only one underscore is an escape: _ alone leaves nothing and __x leaves _x, and both are
        // refused.
        if (name.empty() || name[0] == '_')
            fail(lexeme.at, "'" + lexeme.text + "' is no name");
        if (cxx_keywords.count(name) != 0)
            fail(lexeme.at, "'" + name + "' cannot be a name here: the generated C++ reserves it");
        return name;
    }
    [[noreturn]] void unsupported(const Lexeme &lexeme)
    {
        static const std::pair<const char *, const char *> said[] = {
            {"float", "floating-point types"},   {"double", "floating-point types"}, {"char", "the char type"},
            {"wchar", "wide characters"},        {"wstring", "wide strings"},        {"any", "the any type"},
            {"Object", "object references"},     {"fixed", "fixed-point types"},     {"union", "unions"},
            {"attribute", "attributes"},         {"readonly", "attributes"},         {"valuetype", "value types"},
            {"abstract", "abstract interfaces"}, {"local", "local interfaces"},      {"native", "native types"},
            {"context", "operation contexts"},
        };
        // Words without an entry in the table are quoted as they are, such as 'switch'.
        std::string what = "'" + lexeme.text + "'";
        for (const auto &[word, text] : said)
            if (lexeme.text == word)
                what = text;
        // The last letter picks the verb: unions are, the char type is. A quoted word ends in a
        // quote mark and so takes is.
        fail(lexeme.at, what + " " + (what.back() == 's' ? "are" : "is") + " not supported");
    }

    // Skips to the end of the definition that failed, which began at token
    // `start`: past the '}' of every '{' it opened and its ';', or up to the
    // '}' that closes the enclosing scope (left for the scope to read).
    void recover(size_t start)
    {
        // The failure may lie deep inside the definition, so the braces already read are counted
        // first. In struct S { long a b; }; the error is at b with depth 1, so the ';' after b is
        // passed over, the '}' brings depth to 0 and the final ';' is taken with it.
        int depth = 0;
        for (size_t i = start; i < pos_; ++i) {
            if (tokens_[i].token == Token::punct && tokens_[i].text == "{")
                ++depth;
            else if (tokens_[i].token == Token::punct && tokens_[i].text == "}")
                --depth;
        }
        while (peek().token != Token::end) {
            if (is("{")) {
                ++depth;
            } else if (is("}")) {
                // This brace was not opened by the failed definition. Taking it would close the
                // enclosing module or interface unseen and put all that follows in the wrong
                // scope.
                if (depth <= 0)
                    return;
                --depth;
                if (depth == 0) {
                    take();
                    accept(";");
                    return;
                }
            } else if (is(";") && depth <= 0) {
                take();
                return;
            }
            take();
        }
    }

    // ---- Scopes ----------------------------------------------------------

    struct Scope {
        // Names from the outermost module inwards, empty for the global scope.
        std::vector<std::string> path;
        // Where add() appends. It points into a Definition owned through a unique_ptr, so it stays
        // valid when the lists above it grow.
        std::vector<std::unique_ptr<Definition>> *body;
    };

    // A module is reopened by defining it again; its definitions then live in
    // several module records, so a lookup looks through all of them.
    const Definition *find_member(const std::vector<std::string> &path, const std::string &name) const
    {
        // Visits the whole tree and keeps the first match in order of declaration. Scopes are
        // compared by path and not by record, which is what makes two records of a reopened module
        // count as one. Each call costs time in proportion to all definitions read so far.
        const Definition *found = nullptr;
        walk(parsed_.definitions, {}, [&](const Definition &d, const std::vector<std::string> &at) {
            if (found == nullptr && at == path && d.name == name)
                found = &d;
        });
        return found;
    }
    template <class Visit>
    static void walk(const std::vector<std::unique_ptr<Definition>> &body, const std::vector<std::string> &at,
                     Visit &&visit)
    {
        // at is the path of the scope that holds the body. Only modules and interfaces are
        // entered, so struct members, enumerators and operations are not found by name lookup.
        for (const auto &definition : body) {
            visit(*definition, at);
            if (definition->kind == DefKind::module || definition->kind == DefKind::interface) {
                std::vector<std::string> inner = at;
                inner.push_back(definition->name);
                walk(definition->body, inner, visit);
            }
        }
    }

    // Tries the whole name in the current scope, then one scope further out each time. Inside
    // A::B, X::Y is tried as A::B::X::Y, A::X::Y and X::Y. A level where only X is found does not
    // end the search. An absolute name starts from the empty path and so gets one try.
    const Definition *lookup(const std::vector<std::string> &parts, bool absolute) const
    {
        std::vector<std::string> base = absolute ? std::vector<std::string>{} : scopes_.back().path;
        for (;;) {
            std::vector<std::string> path = base;
            const Definition *found = nullptr;
            for (size_t i = 0; i < parts.size(); ++i) {
                found = find_member(path, parts[i]);
                if (found == nullptr)
                    break;
                // The next part is looked for inside what was just found. If that is no module or
                // interface, no definition has such a path and the lookup fails at this level.
                path.push_back(parts[i]);
            }
            if (found != nullptr)
                return found;
            // The global scope has been tried by now, so there is nowhere further out to go.
            if (base.empty())
                return nullptr;
            base.pop_back();
        }
    }

    // A scoped name: [::] ident { :: ident }.
    const Definition *scoped_name(Location *at_out = nullptr, std::string *text_out = nullptr)
    {
        // The position of the whole name, with its leading '::' if any. Callers get it, with the
        // text as read, for errors about what the name turned out to be.
        Location at = peek().at;
        bool absolute = accept("::");
        std::vector<std::string> parts;
        std::string text = absolute ? "::" : "";
        for (;;) {
            const Lexeme &lexeme = peek();
            if (lexeme.token != Token::identifier)
                fail(lexeme.at, "expected a name, found " + shown(lexeme));
            if (refused_words.count(lexeme.text) != 0)
                unsupported(lexeme);
            take();
            // new_name() stored the name without its escaping underscore, so the same one is
            // removed here: _module finds the definition called module.
            std::string part = lexeme.text[0] == '_' ? lexeme.text.substr(1) : lexeme.text;
            parts.push_back(part);
            text += part;
            if (!is("::"))
                break;
            take();
            text += "::";
        }
        if (at_out != nullptr)
            *at_out = at;
        if (text_out != nullptr)
            *text_out = text;
        const Definition *found = lookup(parts, absolute);
        if (found == nullptr)
            fail(at, "'" + text + "' is not declared");
        return found;
    }

    void add(std::unique_ptr<Definition> definition)
    {
        Scope &scope = scopes_.back();
        // Looks through every record of a reopened module, so a name given in the first part
        // clashes with the same name in a later part. Two modules of one name are the only pair
        // let through.
        const Definition *same = find_member(scope.path, definition->name);
        if (same != nullptr && !(same->kind == DefKind::module && definition->kind == DefKind::module))
            fail(definition->at, "'" + definition->name + "' is defined already, at " + same->at.file + ":" +
                                     std::to_string(same->at.line));
        // From here on the definition can be looked up. Modules and interfaces are added before
        // their bodies, so that the bodies can refer to them; the other kinds are added once
        // complete, so a struct cannot use itself as a member type.
        scope.body->push_back(std::move(definition));
    }

    // Fills in what all kinds share but does not add the definition to its scope: the caller does
    // that when it is ready. Until then a Skip simply destroys it.
    std::unique_ptr<Definition> start(DefKind kind, const Location &at, std::string name)
    {
        auto definition = std::make_unique<Definition>();
        definition->kind = kind;
        // Where its name is: what a message about the definition points at.
        definition->at = name_at_.file.empty() ? at : name_at_;
        definition->name = std::move(name);
        // A copy of the path, so it keeps its value after the scope is closed.
        definition->scope = scopes_.back().path;
        definition->from_main_file = main_;
        definition->file = file_;
        return definition;
    }

    // ---- Definitions -----------------------------------------------------

    // Definitions up to the end of the file (top) or the '}' of a scope.
    void definitions(std::vector<std::unique_ptr<Definition>> &body, bool top)
    {
        // True only for the main file's first call. This global scope is never popped, and
        // included files find it in place.
        if (scopes_.empty())
            scopes_.push_back(Scope{{}, &body});
        // Once the error limit is reached every loop of this kind ends, nested ones included, and
        // the parser unwinds without reading the rest.
        while (!diagnostics_.full()) {
            if (peek().token == Token::end)
                return;
            if (is("}")) {
                // Inside a module the brace is left for scoped_body(), which checks it and the ';'
                // after it.
                if (!top)
                    return;
                // Reported without throwing, since no definition has failed that would need
                // skipping. Taking the brace is what moves the loop on.
                diagnostics_.error(peek().at, "'}' closes nothing");
                take();
                accept(";");
                continue;
            }
            // recover() needs the first token of the definition and not the place of the error, to
            // count the braces in between.
            size_t start = pos_;
            try {
                definition(top);
            } catch (const Skip &) {
                recover(start);
            }
        }
    }

    void definition(bool top)
    {
        const Lexeme &first = peek();
        if (first.token == Token::include) {
            // An #include ends at its line: a failed one leaves nothing to skip.
            take();
            try {
                if (!top || scopes_.size() != 1)
                    fail(first.at, "#include is supported only outside modules");
                include(first);
            } catch (const Skip &) {
            }
            return;
        }
        if (first.token != Token::identifier)
            fail(first.at, "expected a definition, found " + shown(first));
        // The keyword is only looked at here. Each method called below takes it as its first step
        // and uses its position.
        const std::string &word = first.text;
        if (word == "module")
            module();
        else if (word == "interface")
            interface();
        else if (word == "struct")
            aggregate(DefKind::struct_);
        else if (word == "exception")
            aggregate(DefKind::exception);
        else if (word == "enum")
            enumeration();
        else if (word == "typedef")
            type_definition();
        else if (word == "const")
            constant();
        else if (refused_words.count(word) != 0)
            unsupported(first);
        else
            fail(first.at, "expected a definition, found " + shown(first));
    }

    void include(const Lexeme &directive)
    {
        // Noted before anything can fail or return early, so the list holds the main file's own
        // directives in order, repeated ones included, whether or not the file is read this time.
        if (main_)
            parsed_.includes.push_back(directive.text);
        // The main file has depth 0 and a file it includes depth 1. With a limit of 16, a file at
        // depth 16 is read but may not include another.
        if (depth_ + 1 > options_.max_include_depth)
            fail(directive.at, "#include nested more than " + std::to_string(options_.max_include_depth) +
                                   " levels deep (--max-include-depth)");
        std::vector<std::string> candidates;
        // From idl/a.idl, b.idl is tried first as idl/b.idl, then in each -I directory in the
        // order given. A file without a directory in its name looks in the current one.
        size_t slash = file_.find_last_of("/\\");
        candidates.push_back(slash == std::string::npos ? directive.text : file_.substr(0, slash + 1) + directive.text);
        for (const std::string &dir : options_.include_dirs)
            candidates.push_back(dir + "/" + directive.text);
        for (const std::string &path : candidates) {
            std::string text;
            // The first path that can be read decides. A failure only leads to the next candidate;
            // the error comes after the last.
            if (!read(path, text))
                continue;
            // This test has to come before the next one: a file still open is also in read_once_,
            // so the other order would pass over a cycle in silence. Paths are compared as they
            // are spelled.
            if (std::find(open_.begin(), open_.end(), path) != open_.end())
                fail(directive.at, "'" + directive.text + "' includes itself");
            if (!read_once_.insert(path).second)
                return; // read already: its definitions are there
            open_.push_back(path);
            // file() sets depth_ to the included file's depth and leaves it there. Without putting
            // it back, a second #include beside the first would count as one level deeper.
            uint32_t depth = depth_;
            file(path, text, false, depth + 1);
            depth_ = depth;
            open_.pop_back();
            return;
        }
        fail(directive.at, "cannot read the included file '" + directive.text + "'");
    }

    // Gets the contents of an included file; the main file's text comes from the caller of
    // parse(). When options_.read_file is set it replaces the disk completely, and its false means
    // the same as a file that cannot be opened.
    bool read(const std::string &path, std::string &text) const
    {
        if (options_.read_file)
            return options_.read_file(path, text);
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
        return true;
    }

    void module()
    {
        // Counted before anything is taken, and given back on every way out, a Skip included.
        Nested nested(*this);
        Location at = take().at;
        std::string name = new_name("a module name");
        auto definition = start(DefKind::module, at, name);
        expect("{", "after the module's name");
        // Kept because add() takes the ownership. The record itself stays at its address on the
        // heap.
        Definition *record = definition.get();
        add(std::move(definition));
        scoped_body(record, "module");
    }

    // The definitions between '{' and '};' of a module or an interface.
    void scoped_body(Definition *record, const char *what)
    {
        // The enclosing path plus the new name: {A} becomes {A, B} for a record B.
        std::vector<std::string> path = scopes_.back().path;
        path.push_back(record->name);
        scopes_.push_back(Scope{path, &record->body});
        if (record->kind == DefKind::module)
            definitions(record->body, false);
        else
            interface_body(record);
        // Popped before the closing tokens are checked. Errors in the body are caught inside it,
        // so this line is reached, and an error from the checks below then leaves scopes_ as it
        // was before the body.
        scopes_.pop_back();
        if (!accept("}"))
            fail(peek().at,
                 std::string("expected '}' closing the ") + what + " '" + record->name + "', found " + shown(peek()));
        expect(";", (std::string("after the ") + what + "'s '}'").c_str());
    }

    void interface()
    {
        Location at = take().at;
        std::string name = new_name("an interface name");
        // Nothing is recorded, so the name stays free for the definition and cannot be looked up
        // before it.
        if (accept(";"))
            return; // a forward declaration: interfaces are not types here
        if (is(":"))
            fail(peek().at, "interface inheritance is not supported");
        auto definition = start(DefKind::interface, at, name);
        expect("{", "after the interface's name");
        Definition *record = definition.get();
        add(std::move(definition));
        scoped_body(record, "interface");
    }

    void interface_body(Definition *record)
    {
        // Catches errors for each entry, so one bad operation costs only itself and the rest of
        // the interface is still checked.
        while (!diagnostics_.full() && peek().token != Token::end && !is("}")) {
            size_t start = pos_;
            try {
                const Lexeme &first = peek();
                // These five may stand inside an interface and are added to its scope. Anything
                // else is read as an operation, whose return type may be a name declared
                // elsewhere.
                if (first.token == Token::identifier &&
                    (first.text == "struct" || first.text == "exception" || first.text == "enum" ||
                     first.text == "typedef" || first.text == "const"))
                    definition(false);
                else
                    operation(record);
            } catch (const Skip &) {
                recover(start);
            }
        }
    }

    void operation(Definition *interface)
    {
        Operation op;
        // The start of the operation, for errors about the whole of it; those about its name use
        // name_at.
        op.at = peek().at;
        if (is_word("oneway")) {
            op.oneway = true;
            take();
        }
        // void is taken here because type_of() refuses it everywhere else.
        if (is_word("void")) {
            take();
            op.result.kind = Kind::void_;
        } else {
            op.result = type_of("a return type");
        }
        Location name_at = peek().at;
        op.name = new_name("an operation name");
        if (generated_names.count(op.name) != 0)
            fail(name_at, "an operation named '" + op.name + "' would clash with the generated classes' own");
        // Operations are kept apart from the definitions that add() checks, so they need their own
        // test for duplicates.
        for (const Operation &other : interface->operations)
            if (other.name == op.name)
                fail(name_at, "'" + op.name + "' is declared already (overloading is not supported)");
        expect("(", "after the operation's name");
        if (!is(")")) {
            // Each parameter is appended before the next is read, since parameter() compares new
            // names with those already in op. After a comma another parameter must follow.
            do {
                op.parameters.push_back(parameter(op));
            } while (accept(","));
        }
        expect(")", "closing the parameters");
        if (is_word("raises")) {
            take();
            expect("(", "after 'raises'");
            do {
                Location at;
                std::string text;
                const Definition *raised = scoped_name(&at, &text);
                if (raised->kind != DefKind::exception)
                    fail(at, "'" + text + "' is not an exception");
                // An exception named twice is kept once. Comparing pointers is enough: two
                // spellings of a name that lead to the same definition give the same address.
                if (std::find(op.raises.begin(), op.raises.end(), raised) == op.raises.end())
                    op.raises.push_back(raised);
            } while (accept(","));
            expect(")", "closing 'raises'");
        }
        if (is_word("context"))
            unsupported(peek());
        // Checked only now, as raises comes last. A oneway call gets no reply, so there is nothing
        // that could carry a result, an out value or an exception back.
        if (op.oneway) {
            if (op.result.kind != Kind::void_)
                fail(op.at, "oneway operation '" + op.name + "' must return void");
            for (const Parameter &p : op.parameters)
                if (p.direction != Direction::in)
                    fail(p.at, "oneway operation '" + op.name + "' takes 'in' parameters only");
            if (!op.raises.empty())
                fail(op.at, "oneway operation '" + op.name + "' cannot raise exceptions");
        }
        expect(";", "after the operation");
        // Appended after the ';' was seen, so an operation that failed anywhere leaves no trace in
        // the interface.
        interface->operations.push_back(std::move(op));
    }

    // op is the operation read so far and serves only to find a repeated name. The direction is
    // required; there is no default.
    Parameter parameter(const Operation &op)
    {
        Parameter p;
        p.at = peek().at;
        if (is_word("in"))
            p.direction = Direction::in;
        else if (is_word("out"))
            p.direction = Direction::out;
        else if (is_word("inout"))
            p.direction = Direction::inout;
        else
            fail(p.at, "expected 'in', 'out' or 'inout', found " + shown(peek()));
        take();
        p.type = type_of("a parameter type");
        Location name_at = peek().at;
        p.name = new_name("a parameter name");
        for (const Parameter &other : op.parameters)
            if (other.name == p.name)
                fail(name_at, "parameter '" + p.name + "' is declared twice");
        return p;
    }

    void aggregate(DefKind kind)
    {
        const char *what = kind == DefKind::struct_ ? "struct" : "exception";
        Location at = take().at;
        std::string name = new_name(kind == DefKind::struct_ ? "a struct name" : "an exception name");
        if (kind == DefKind::struct_ && accept(";"))
            fail(at, "forward declarations of structs are not supported");
        // Has to come before the members, whose names would replace the position start() uses.
        auto definition = start(kind, at, name);
        expect("{", (std::string("after the ") + what + "'s name").c_str());
        while (!is("}")) {
            // Gives a message that names the unclosed definition, where type_of() would only say
            // that a member type is missing.
            if (peek().token == Token::end)
                fail(peek().at, std::string("expected '}' closing the ") + what + " '" + name + "'");
            // Read once and copied to each name of the list: long a, b; makes two members of type
            // long.
            Type type = type_of("a member type");
            do {
                Member member;
                member.at = peek().at;
                member.type = type;
                member.name = new_name("a member name");
                // An exception is a talon::Error, whose own members these would hide.
                if (kind == DefKind::exception && exception_reserved.count(member.name) != 0)
                    fail(member.at, "an exception member cannot be named '" + member.name +
                                        "': talon::Error has one of that name");
                if (is("["))
                    fail(peek().at, "arrays are not supported");
                for (const Member &other : definition->members)
                    if (other.name == member.name)
                        fail(member.at, "member '" + member.name + "' is declared twice");
                definition->members.push_back(std::move(member));
            } while (accept(","));
            expect(";", "after the member");
        }
        take();
        // Only structs need a member; an exception may be empty.
        if (kind == DefKind::struct_ && definition->members.empty())
            fail(at, "struct '" + name + "' has no members");
        expect(";", (std::string("after the ") + what + "'s '}'").c_str());
        add(std::move(definition));
    }

    void enumeration()
    {
        Location at = take().at;
        std::string name = new_name("an enum name");
        auto definition = start(DefKind::enum_, at, name);
        expect("{", "after the enum's name");
        // At least one enumerator is needed, and a comma must be followed by another. They are
        // kept as plain strings in the enum, so they neither clash with names of the scope around
        // it nor serve as values in constant expressions.
        do {
            Location item_at = peek().at;
            std::string item = new_name("an enumerator");
            if (std::find(definition->enumerators.begin(), definition->enumerators.end(), item) !=
                definition->enumerators.end())
                fail(item_at, "enumerator '" + item + "' is declared twice");
            definition->enumerators.push_back(item);
        } while (accept(","));
        expect("}", "closing the enum");
        expect(";", "after the enum's '}'");
        add(std::move(definition));
    }

    void type_definition()
    {
        take();
        Type type = type_of("a type");
        // Held back until the ';' is read, so a syntax error in typedef long A, B leaves neither
        // name behind.
        std::vector<std::unique_ptr<Definition>> made;
        do {
            Location at = peek().at;
            std::string name = new_name("a type name");
            if (is("["))
                fail(peek().at, "arrays are not supported");
            // Called straight after each name, so every definition of the list gets its own
            // position.
            auto definition = start(DefKind::typedef_, at, name);
            definition->type = type;
            made.push_back(std::move(definition));
        } while (accept(","));
        expect(";", "after the typedef");
        for (auto &definition : made)
            add(std::move(definition));
    }

    void constant()
    {
        Location at = take().at;
        Location type_at = peek().at;
        Type type = type_of("a constant's type");
        // Checks go by the type at the end of the typedefs, while the definition keeps the type as
        // written. With typedef octet Byte, a Byte constant is held to 0 to 255 but still has type
        // Byte.
        const Type &base = resolved(type);
        if (!integer_kind(base.kind) && base.kind != Kind::string)
            fail(type_at, "constants are supported of integer and string types only");
        std::string name = new_name("a constant's name");
        expect("=", "after the constant's name");
        auto definition = start(DefKind::const_, at, name);
        definition->type = type;
        Location value_at = peek().at;
        if (base.kind == Kind::string) {
            definition->value.is_string = true;
            definition->value.text = string_expression();
            // A bound of 0 means none. The length is counted in bytes of the string after adjacent
            // literals are joined.
            if (base.bound != 0 && definition->value.text.size() > base.bound)
                fail(value_at, "the string is longer than its bound " + std::to_string(base.bound));
        } else {
            int64_t value = expression();
            // Only the final value has to fit the type: 200 + 100 - 50 is 250 and good for an
            // octet, though 300 on the way is not.
            check_range(value_at, base.kind, value);
            definition->value.integer = value;
        }
        expect(";", "after the constant");
        add(std::move(definition));
    }

    std::string string_expression()
    {
        // Either a run of literals, so "ab" "cd" gives abcd, or the name of one string constant;
        // the two cannot be mixed.
        if (peek().token == Token::string) {
            std::string text;
            while (peek().token == Token::string)
                text += take().text; // adjacent literals join
            return text;
        }
        Location at;
        std::string shown_name;
        const Definition *named = scoped_name(&at, &shown_name);
        if (named->kind != DefKind::const_ || !named->value.is_string)
            fail(at, "'" + shown_name + "' is not a string constant");
        return named->value.text;
    }

    // Takes only the kinds integer_kind() accepts. Unsigned ones keep low at 0, and the default
    // case is ulong.
    void check_range(const Location &at, Kind kind, int64_t value)
    {
        int64_t low = 0;
        int64_t high = 0;
        switch (kind) {
        case Kind::octet:
            high = UINT8_MAX;
            break;
        case Kind::short_:
            low = INT16_MIN;
            high = INT16_MAX;
            break;
        case Kind::ushort:
            high = UINT16_MAX;
            break;
        case Kind::long_:
            low = INT32_MIN;
            high = INT32_MAX;
            break;
        default:
            high = UINT32_MAX;
            break;
        }
        if (value < low || value > high)
            fail(at, std::to_string(value) + " is out of the type's range (" + std::to_string(low) + " to " +
                         std::to_string(high) + ")");
    }

    // ---- Constant expressions: | ^ & << >> + - * / % unary - + ~ ( ) ------

    // Intermediate values stay within +-2^62: a constant of any supported
    // type is far inside, and no step can overflow unnoticed.
    static constexpr int64_t limit = int64_t{1} << 62;

    // The flag is needed besides the range test because an overflowed 64-bit result wraps around
    // and may land inside the range. Both limits themselves are allowed.
    int64_t bounded(const Location &at, bool overflowed, int64_t value)
    {
        if (overflowed || value > limit || value < -limit)
            fail(at, "the constant expression overflows");
        return value;
    }
    int64_t add(const Location &at, int64_t a, int64_t b)
    {
        int64_t sum = 0;
        // Even two values inside the limits can overflow: 2^62 + 2^62 is 2^63, one more than an
        // int64_t holds. The builtin reports that without undefined behaviour.
        bool overflowed = __builtin_add_overflow(a, b, &sum);
        return bounded(at, overflowed, sum);
    }
    int64_t subtract(const Location &at, int64_t a, int64_t b)
    {
        int64_t difference = 0;
        bool overflowed = __builtin_sub_overflow(a, b, &difference);
        return bounded(at, overflowed, difference);
    }
    // Also does the left shifts, so they get the same overflow check.
    int64_t multiply(const Location &at, int64_t a, int64_t b)
    {
        int64_t product = 0;
        bool overflowed = __builtin_mul_overflow(a, b, &product);
        return bounded(at, overflowed, product);
    }

    // Each level reads its operands through the next tighter one and then loops over its own
    // operators. In 1 | 2 << 3 the shift is done first, below the '|', so the result is 1 | 16,
    // which is 17.
    int64_t expression() { return or_expression(); }
    int64_t or_expression()
    {
        int64_t value = xor_expression();
        while (accept("|"))
            value |= xor_expression();
        return value;
    }
    int64_t xor_expression()
    {
        int64_t value = and_expression();
        while (accept("^"))
            value ^= and_expression();
        return value;
    }
    int64_t and_expression()
    {
        int64_t value = shift_expression();
        while (accept("&"))
            value &= shift_expression();
        return value;
    }
    int64_t shift_expression()
    {
        int64_t value = additive();
        for (;;) {
            Location at = peek().at;
            bool left = is("<<");
            if (!left && !is(">>"))
                return value;
            take();
            // The count is itself a sum, since + binds tighter than a shift: 1 << 2 + 1 is 8.
            int64_t count = additive();
            // 62 is the most for which the factor 1 << count stays within the limit; a negative or
            // larger count must not reach the shift below.
            if (count < 0 || count > 62)
                fail(at, "a shift by " + std::to_string(count));
            // Multiplying works for negative values as well and catches overflow: -1 << 4 becomes
            // -1 * 16, which is -16.
            value = left ? multiply(at, value, int64_t{1} << count) : value >> count;
        }
    }
    int64_t additive()
    {
        // The loop makes the operators group from the left: 10 - 3 - 2 is 7 - 2, so 5. Recursion
        // on the right-hand side would give 9.
        int64_t value = multiplicative();
        for (;;) {
            Location at = peek().at;
            if (accept("+"))
                value = add(at, value, multiplicative());
            else if (accept("-"))
                value = subtract(at, value, multiplicative());
            else
                return value;
        }
    }
    int64_t multiplicative()
    {
        int64_t value = unary();
        for (;;) {
            Location at = peek().at;
            if (accept("*")) {
                value = multiply(at, value, unary());
            } else if (is("/") || is("%")) {
                bool divide = is("/");
                take();
                int64_t by = unary();
                // Tested before both / and %, as either is undefined for zero.
                if (by == 0)
                    fail(at, "division by zero in a constant expression");
                // C++ rules apply, rounding towards zero: -7 / 2 is -3 and -7 % 2 is -1.
                value = divide ? value / by : value % by;
            } else {
                return value;
            }
        }
    }
    int64_t unary()
    {
        // Bounds chains such as - - - 1 and also nested parentheses, because primary() comes back
        // here through expression() for each of them. A plain number inside one pair of
        // parentheses therefore uses two levels.
        Nested nested(*this);
        if (accept("-"))
            return -unary(); // within +-2^62, so never overflows
        if (accept("+"))
            return unary();
        if (accept("~"))
            return ~unary();
        return primary();
    }
    int64_t primary()
    {
        const Lexeme &lexeme = peek();
        if (accept("(")) {
            int64_t value = expression();
            expect(")", "closing the expression");
            return value;
        }
        if (lexeme.token == Token::integer) {
            // The test below is made on the unsigned value, since a literal of 2^63 or more would
            // turn negative in the conversion.
            take();
            return bounded(lexeme.at, lexeme.integer > static_cast<uint64_t>(limit),
                           static_cast<int64_t>(lexeme.integer));
        }
        // A constant counts with its value, already checked when it was defined. It must stand
        // earlier in the text, so constants cannot depend on each other in a circle.
        if (lexeme.token == Token::identifier || is("::")) {
            Location at;
            std::string text;
            const Definition *named = scoped_name(&at, &text);
            if (named->kind != DefKind::const_ || named->value.is_string)
                fail(at, "'" + text + "' is not an integer constant");
            return named->value.integer;
        }
        fail(lexeme.at, "expected an integer expression, found " + shown(lexeme));
    }

    // A bound: a positive constant expression that fits a ulong.
    uint32_t bound()
    {
        Location at = peek().at;
        // In string<8> the expression ends at the '>', as a single one is no operator; the caller
        // then takes it.
        int64_t value = expression();
        // 0 is refused because a stored bound of 0 stands for no bound.
        if (value <= 0 || value > UINT32_MAX)
            fail(at, "a bound must be 1 to 4294967295, not " + std::to_string(value));
        return static_cast<uint32_t>(value);
    }

    // ---- Types -------------------------------------------------------------

    // Every recursion of the parser (modules, sequences, parentheses, unary
    // operators) goes a level deeper, up to a bound, so that no input can
    // exhaust the stack.
    struct Nested {
        Nested(Parser &parser) : parser_(parser)
        {
            // The count goes up first, so exactly max_nesting levels are allowed and the next one
            // fails.
            if (++parser.nesting_ > parser.options_.max_nesting) {
                --parser.nesting_; // no destructor runs for a constructor that throws
                parser.fail(parser.peek().at, "nested more than " + std::to_string(parser.options_.max_nesting) +
                                                  " levels deep (--max-nesting)");
            }
        }
        ~Nested() { --parser_.nesting_; }
        // A copy would lower the count a second time when it is destroyed.
        Nested(const Nested &) = delete;
        Nested &operator=(const Nested &) = delete;
        Parser &parser_;
    };

    Type type_of(const char *what)
    {
        // A sequence reads its element type through this same method, so each sequence around
        // another costs one level.
        Nested nested(*this);
        const Lexeme &lexeme = peek();
        Type type;
        if (lexeme.token == Token::identifier) {
            const std::string &word = lexeme.text;
            if (word == "boolean" || word == "octet" || word == "short" || word == "string" || word == "sequence" ||
                word == "long" || word == "unsigned") {
                take();
                if (word == "boolean") {
                    type.kind = Kind::boolean;
                } else if (word == "octet") {
                    type.kind = Kind::octet;
                } else if (word == "short") {
                    type.kind = Kind::short_;
                } else if (word == "long") {
                    // The word long is already taken, so this looks at the one after it.
                    if (is_word("long") || is_word("double"))
                        fail(lexeme.at, "'long " + peek().text + "' is not supported");
                    type.kind = Kind::long_;
                } else if (word == "unsigned") {
                    // The second word is looked at but not yet taken, which is why the test for a
                    // third word looks one token ahead.
                    if (is_word("short")) {
                        type.kind = Kind::ushort;
                    } else if (is_word("long")) {
                        type.kind = Kind::ulong;
                        if (is_word("long", 1))
                            fail(lexeme.at, "'unsigned long long' is not supported");
                    } else {
                        fail(peek().at, "expected 'short' or 'long' after 'unsigned', found " + shown(peek()));
                    }
                    take();
                } else if (word == "string") {
                    type.kind = Kind::string;
                    // Without '<' the bound keeps its default, as for a sequence without a comma.
                    if (accept("<")) {
                        type.bound = bound();
                        expect(">", "closing the string's bound");
                    }
                } else {
                    type.kind = Kind::sequence;
                    expect("<", "after 'sequence'");
                    // Copies of a Type share this element, so the names of one typedef or member
                    // list all point at the same one.
                    type.element = std::make_shared<Type>(type_of("a sequence's element type"));
                    if (accept(","))
                        type.bound = bound();
                    expect(">", "closing the sequence");
                }
                return type;
            }
            // Only an operation's result may be void, and operation() takes that word before it
            // gets here.
            if (word == "void")
                fail(lexeme.at, std::string("'void' is not ") + what);
            if (refused_words.count(word) != 0)
                unsupported(lexeme);
        }
        if (lexeme.token != Token::identifier && !is("::"))
            fail(lexeme.at, std::string("expected ") + what + ", found " + shown(lexeme));
        Location at;
        std::string text;
        const Definition *named = scoped_name(&at, &text);
        // Exceptions, constants and modules can be found by name but are not types, so they end in
        // the default case.
        switch (named->kind) {
        case DefKind::struct_:
        case DefKind::enum_:
        case DefKind::typedef_:
            break;
        case DefKind::interface:
            fail(at, "object references ('" + text + "') are not supported as values");
        default:
            fail(at, "'" + text + "' is not a type");
        }
        // The type points at the definition, which the ParsedFile owns. A typedef is kept as it
        // is; resolved() follows it where the underlying kind matters.
        type.kind = Kind::named;
        type.named = named;
        return type;
    }

    ParsedFile &parsed_;
    const ParseOptions &options_;
    Diagnostics &diagnostics_;
    std::vector<Lexeme> tokens_;
    size_t pos_ = 0;
    // Whether the tokens come from the main file; copied into each definition made.
    bool main_ = true;
    // The current file as it was opened, from which include() derives the directory to look in
    // first.
    std::string file_;
    uint32_t depth_ = 0;
    Location name_at_; // of the last new name read
    // Changed by Nested alone. It is not reset for an included file, but an #include stands
    // outside all modules, where it is 0.
    uint32_t nesting_ = 0;
    // The innermost scope is last; the first is the global one.
    std::vector<Scope> scopes_;
    // The chain of files being read, from the main file to the current one, for finding cycles.
    std::vector<std::string> open_;
    // Every file ever started, so that one included along two ways is read once and its names are
    // not reported as duplicates.
    std::set<std::string> read_once_;
};

} // namespace

ParsedFile parse(const std::string &name, const std::string &text, const ParseOptions &options,
                 Diagnostics &diagnostics)
{
    // The types and raises lists hold plain pointers to definitions in this tree. They stay good
    // when it is returned, since each definition sits in its own heap block and only the owning
    // list moves.
    ParsedFile parsed;
    parsed.main_file = name;
    Parser parser(parsed, options, diagnostics);
    // The result is returned after errors too, holding what could be read, so the caller must ask
    // diagnostics before using it.
    parser.file(name, text, true, 0);
    return parsed;
}

} // namespace idl

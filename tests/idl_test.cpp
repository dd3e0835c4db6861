// talon-idl in process: the headers and JSON it writes for tests/idl/cases/
// against the golden files (remade by `sh tests/idl/update-golden.sh
// build`), and bad inputs against the diagnostics they must give. The
// command line and the JSON's content are tests/tool/idl_test.sh's.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "idl.h"

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Files the parser reads, by the name an #include gives, from the cases
// directory (or the map a test gives).
idl::ParseOptions options_for(const std::string &dir, const std::map<std::string, std::string> *files = nullptr)
{
    idl::ParseOptions options;
    options.read_file = [dir, files](const std::string &path, std::string &text) {
        if (files != nullptr) {
            auto found = files->find(path);
            if (found == files->end())
                return false;
            text = found->second;
            return true;
        }
        std::ifstream in(dir + "/" + path, std::ios::binary);
        if (!in)
            return false;
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
        return true;
    };
    return options;
}

// The first line where two texts differ, for a failure worth reading.
std::string first_difference(const std::string &expected, const std::string &actual)
{
    std::istringstream e(expected);
    std::istringstream a(actual);
    std::string el;
    std::string al;
    for (int line = 1;; ++line) {
        bool more_e = static_cast<bool>(std::getline(e, el));
        bool more_a = static_cast<bool>(std::getline(a, al));
        if (!more_e && !more_a)
            return "no difference";
        if (!more_e || !more_a || el != al)
            return "line " + std::to_string(line) + ":\n  golden:    " + (more_e ? el : "(end)") +
                   "\n  generated: " + (more_a ? al : "(end)");
    }
}

struct GoldenCase {
    const char *dir; // under the source tree
    const char *file;
    bool json;
};

TEST(IdlGolden, GeneratedTextMatchesTheGoldenFiles)
{
    const GoldenCase cases[] = {
        {"tests/idl/cases", "roundtrip.idl", false},
        {"tests/idl/cases", "scopes.idl", false},
        {"tests/idl/cases", "scopes_base.idl", false},
        {"tests/idl/cases", "scopes.idl", true},
        {"idl", "echo.idl", false},
    };
    for (const GoldenCase &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.json ? " (json)" : ""));
        std::string dir = std::string(TALON_IDL_SOURCE_DIR) + "/" + c.dir;
        std::string text = read_text(dir + "/" + c.file);
        ASSERT_FALSE(text.empty());
        idl::Diagnostics diagnostics;
        idl::ParsedFile parsed = idl::parse(c.file, text, options_for(dir), diagnostics);
        ASSERT_FALSE(diagnostics.failed()) << diagnostics.messages().front();
        std::string generated = c.json ? idl::generate_json(parsed) : idl::generate_cpp(parsed);
        std::string golden_name = std::string(c.file) + (c.json ? ".json" : ".hpp");
        std::string golden = read_text(std::string(TALON_IDL_SOURCE_DIR) + "/tests/idl/golden/" + golden_name);
        EXPECT_TRUE(generated == golden) << golden_name << " differs at " << first_difference(golden, generated)
                                         << "\n(after a wanted change: sh tests/idl/update-golden.sh build)";
    }
}

struct BadCase {
    const char *what;
    const char *text;
    std::vector<std::string> diagnostics;
};

TEST(IdlDiagnostics, BadInputsGiveTheirErrors)
{
    const BadCase cases[] = {
        {"a definition the parser cannot read, and it goes on to the next",
         "struct { long a; };\nstruct S { long; };\nstruct T { long a; };\nstruct T { long b; };\n",
         {"bad.idl:1:8: error: expected a struct name, found '{'",
          "bad.idl:2:16: error: expected a member name, found ';'",
          "bad.idl:4:8: error: 'T' is defined already, at bad.idl:3"}},
        {"types the subset leaves out",
         "struct S { float f; };\nstruct U { any a; };\ntypedef long long Big;\nunion X switch (long) { case 1: long "
         "a; };\n"
         "interface I { attribute long a; };\n",
         {"bad.idl:1:12: error: floating-point types are not supported",
          "bad.idl:2:12: error: the any type is not supported", "bad.idl:3:9: error: 'long long' is not supported",
          "bad.idl:4:1: error: unions are not supported", "bad.idl:5:15: error: attributes are not supported"}},
        {"interfaces as the subset has them",
         "interface A {};\ninterface B : A {};\nstruct S { A a; };\ninterface C { void f(in long a); void f(); };\n",
         {"bad.idl:2:13: error: interface inheritance is not supported",
          "bad.idl:3:12: error: object references ('A') are not supported as values",
          "bad.idl:4:39: error: 'f' is declared already (overloading is not supported)"}},
        {"oneway operations",
         "interface I {\n oneway long f();\n oneway void g(out long a);\n oneway void h() raises (E);\n};\n",
         {"bad.idl:2:2: error: oneway operation 'f' must return void",
          "bad.idl:3:16: error: oneway operation 'g' takes 'in' parameters only",
          "bad.idl:4:26: error: 'E' is not declared"}},
        {"names",
         "module m { struct S { long a; }; };\nstruct T { m::X x; };\nstruct U { long a, a; };\nstruct V { long class; "
         "};\n"
         "interface I { void object(); void f(in long a, in long a); };\n",
         {"bad.idl:2:12: error: 'm::X' is not declared", "bad.idl:3:20: error: member 'a' is declared twice",
          "bad.idl:4:17: error: 'class' cannot be a name here: the generated C++ reserves it",
          "bad.idl:5:20: error: an operation named 'object' would clash with the generated classes' own",
          "bad.idl:5:56: error: parameter 'a' is declared twice"}},
        {"raises and exceptions",
         "struct S { long a; };\nexception E { long code; };\ninterface I { void f() raises (S); };\n",
         {"bad.idl:2:20: error: an exception member cannot be named 'code': talon::Error has one of that name",
          "bad.idl:3:32: error: 'S' is not an exception"}},
        {"constants and bounds",
         "const octet o = 256;\nconst long d = 1 / 0;\nconst boolean b = 1;\nconst long big = 0x7fffffffffffffff * 4;\n"
         "typedef string<0> Z;\ntypedef sequence<long, -1> N;\nconst string<2> s = \"abc\";\nconst long x = y;\n",
         {"bad.idl:1:17: error: 256 is out of the type's range (0 to 255)",
          "bad.idl:2:18: error: division by zero in a constant expression",
          "bad.idl:3:7: error: constants are supported of integer and string types only",
          "bad.idl:4:18: error: the constant expression overflows",
          "bad.idl:5:16: error: a bound must be 1 to 4294967295, not 0",
          "bad.idl:6:24: error: a bound must be 1 to 4294967295, not -1",
          "bad.idl:7:21: error: the string is longer than its bound 2", "bad.idl:8:16: error: 'y' is not declared"}},
        {"lexical errors",
         "const string s = \"open\n;\nconst long c = 'a';\nconst long f = 1.5;\n#define X 1\nstruct S { long a; } "
         "$\n/* open",
         {"bad.idl:1:18: error: unterminated string", "bad.idl:3:16: error: character literals are not supported",
          "bad.idl:4:16: error: floating-point literals are not supported",
          "bad.idl:5:1: error: the preprocessing directive '#define' is not supported (only #include \"file\")",
          "bad.idl:6:22: error: '$' is not part of the IDL", "bad.idl:7:1: error: unterminated comment",
          "bad.idl:2:1: error: expected a name, found ';'",
          "bad.idl:3:19: error: expected an integer expression, found ';'",
          "bad.idl:4:19: error: expected an integer expression, found ';'",
          "bad.idl:7:8: error: expected ';' after the struct's '}', found the end of the file"}},
        {"scopes left open or closed twice",
         "module m {\n struct S { long a; };\n};\n};\nmodule n {\n",
         {"bad.idl:4:1: error: '}' closes nothing",
          "bad.idl:6:1: error: expected '}' closing the module 'n', found the end of the file"}},
        {"includes",
         "#include \"missing.idl\"\n#include \"self.idl\"\nmodule m {\n#include \"one.idl\"\n};\n#include "
         "\"deep0.idl\"\n",
         {"bad.idl:1:1: error: cannot read the included file 'missing.idl'",
          "self.idl:1:1: error: 'self.idl' includes itself",
          "bad.idl:4:1: error: #include is supported only outside modules",
          "deep2.idl:1:1: error: #include nested more than 3 levels deep (--max-include-depth)"}},
    };
    const std::map<std::string, std::string> files = {
        {"self.idl", "#include \"self.idl\"\n"},   {"one.idl", "const long one = 1;\n"},
        {"deep0.idl", "#include \"deep1.idl\"\n"}, {"deep1.idl", "#include \"deep2.idl\"\n"},
        {"deep2.idl", "#include \"deep3.idl\"\n"}, {"deep3.idl", "const long deep = 3;\n"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        idl::Diagnostics diagnostics;
        idl::ParseOptions options = options_for(".", &files);
        options.max_include_depth = 3;
        idl::parse("bad.idl", c.text, options, diagnostics);
        EXPECT_EQ(diagnostics.messages(), c.diagnostics);
    }
}

// Whatever the text, the parser stops: a run of errors ends at the cap.
TEST(IdlDiagnostics, ErrorsStopAtTheCap)
{
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "struct ;\n";
    idl::Diagnostics diagnostics;
    idl::parse("many.idl", text, options_for("."), diagnostics);
    EXPECT_EQ(diagnostics.messages().size(), idl::Diagnostics::default_most);
    EXPECT_TRUE(diagnostics.full());
}

} // namespace

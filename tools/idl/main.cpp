// talon-idl: C++ stubs and servants (or JSON) from an IDL file.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "idl.h"
#include "talon_version.h"

namespace {

const char usage[] = "usage: talon-idl [--json] [-I DIR]... [-o FILE] [--max-include-depth N] [--max-nesting N]\n"
                     "                 [--max-errors N] FILE.idl\n"
                     "\n"
                     "Reads FILE.idl (and the files it #includes) and writes one C++ header on\n"
                     "talon.hpp: per interface a client stub class and a servant base class, and\n"
                     "the structs, enums, typedefs, constants and exceptions with their\n"
                     "marshalling. Errors go to standard error as file:line:col: error: ...;\n"
                     "then nothing is written and the exit status is 1.\n"
                     "\n"
                     "  --json     write the parsed definitions as JSON instead (standard output\n"
                     "             unless -o is given)\n"
                     "  -I DIR     look for #included files in DIR too, after the including\n"
                     "             file's own directory\n"
                     "  -o FILE    write to FILE (- for standard output); default FILE.idl.hpp\n"
                     "             in the current directory\n"
                     "  --max-include-depth N  #include levels followed (default 16, 1 to 1000)\n"
                     "  --max-nesting N        levels of nested modules, sequences and expressions\n"
                     "                         (default 64, 1 to 1000)\n"
                     "  --max-errors N         errors reported before the run stops looking (default 50,\n"
                     "                         1 to 1000)\n";

// The status is 2, so a caller can tell a bad command line from the 1 that a read, parse or write
// failure gives.
int usage_error(const std::string &message)
{
    std::fprintf(stderr, "talon-idl: %s\n%s", message.c_str(), usage);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    idl::ParseOptions options;
    size_t max_errors = idl::Diagnostics::default_most;
    bool json = false;
    std::string output;
    std::string input;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after the current option. It captures i by reference, so moving i on
        // keeps the loop from reading the value as an option or as the input file. It gives null,
        // with i unmoved, when the option came last.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc)
                return nullptr;
            (void)name;
            return argv[++i];
        };
        // Acted on as soon as it is reached, so an unknown option standing before it is still an
        // error and one after it is not looked at.
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("talon-idl %d.%d.%d\n", NB_TALON_VERSION_MAJOR, NB_TALON_VERSION_MINOR, NB_TALON_VERSION_PATCH);
            return 0;
        }
        if (arg == "--json") {
            json = true;
        } else if (arg == "-I" || arg == "-o" || arg == "--max-include-depth" || arg == "--max-nesting" ||
                   arg == "--max-errors") {
            const char *given = value(arg.c_str());
            if (given == nullptr)
                return usage_error(arg + " needs a value");
            if (arg == "-I") {
                options.include_dirs.emplace_back(given);
            } else if (arg == "-o") {
                output = given;
            } else {
                // end shows where strtol stopped: 12x stops at the x and is refused. An empty
                // value leaves *end at the terminator too, hence the separate test of *given. A
                // number too big for long comes back as LONG_MAX or LONG_MIN and fails the range
                // test.
                char *end = nullptr;
                long depth = std::strtol(given, &end, 10);
                if (*given == '\0' || *end != '\0' || depth < 1 || depth > 1000)
                    return usage_error(arg + " takes 1 to 1000, not '" + std::string(given) + "'");
                if (arg == "--max-errors")
                    max_errors = static_cast<size_t>(depth);
                else
                    (arg == "--max-nesting" ? options.max_nesting : options.max_include_depth) =
                        static_cast<uint32_t>(depth);
            }
        } else if (arg.size() > 2 && arg.compare(0, 2, "-I") == 0) {
            // The joined form, -Idir. A bare -I was handled above and takes the next argument
            // instead.
            options.include_dirs.push_back(arg.substr(2));
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone - lands here as well, so it names standard output after -o but cannot stand
            // for the input file.
            return usage_error("unknown option '" + arg + "'");
        } else if (!input.empty()) {
            return usage_error("one IDL file at a time ('" + input + "', then '" + arg + "')");
        } else {
            input = arg;
        }
    }
    if (input.empty())
        return usage_error("no IDL file given");

    // Binary mode hands the bytes to the parser unchanged, with no line-end translation.
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "talon-idl: cannot read '%s'\n", input.c_str());
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();

    idl::Diagnostics diagnostics(max_errors);
    idl::ParsedFile parsed = idl::parse(input, text.str(), options, diagnostics);
    // Errors end the run before the output file is opened. As opening truncates it, this order is
    // what leaves an earlier header untouched when the IDL is wrong.
    if (diagnostics.failed()) {
        for (const std::string &message : diagnostics.messages())
            std::fprintf(stderr, "%s\n", message.c_str());
        if (diagnostics.full())
            std::fprintf(stderr, "talon-idl: stopped after %zu errors\n", diagnostics.messages().size());
        return 1;
    }
    std::string generated = json ? idl::generate_json(parsed) : idl::generate_cpp(parsed);
    // For dir/echo.idl the default is echo.idl.hpp in the current directory. JSON goes to standard
    // output, for which - is the internal spelling too.
    if (output.empty())
        output = json ? "-" : idl::header_name(input);
    if (output == "-") {
        // stdout is buffered, so a full disk or similar failure may show only at the flush; its
        // result decides the exit status.
        std::fwrite(generated.data(), 1, generated.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << generated;
    // Closed before the test, because the last buffered bytes are written here and a failure then
    // sets the stream's error state. Testing first would report success too early.
    out.close();
    if (!out) {
        std::fprintf(stderr, "talon-idl: cannot write '%s'\n", output.c_str());
        return 1;
    }
    return 0;
}

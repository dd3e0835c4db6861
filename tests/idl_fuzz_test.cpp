// Robustness of talon-idl's parser and back ends: arbitrary text must give
// diagnostics in the compiler's form or a tree both back ends write, never a
// crash, a hang or a read out of bounds. #include "corpus/NAME" reads from
// tests/idl/corpus/, so inputs can reach the include path too.
//
// Without a fuzzing engine this is a GoogleTest program: it replays every
// file of tests/idl/corpus/, then a fixed-seed pass of inputs mutated from
// those files.
//
// With libFuzzer it is built by hand from the sources, from the top of the
// tree:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
//       -DTALON_FUZZ_ENGINE -DTALON_IDL_SOURCE_DIR='"'$PWD'"' -Itools/idl
//       tests/idl_fuzz_test.cpp tools/idl/lexer.cpp tools/idl/parser.cpp
//       tools/idl/generate.cpp tools/idl/json.cpp -o /tmp/talon_idl_fuzz
//   /tmp/talon_idl_fuzz -max_total_time=600 -dict=... /tmp/idl_work tests/idl/corpus
//
// An input that breaks it goes into tests/idl/corpus/ as it is, so that
// every run of this program replays it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef TALON_FUZZ_ENGINE
#include <gtest/gtest.h>
#endif

#include "idl.h"

namespace {

std::string corpus_dir()
{
    return std::string(TALON_IDL_SOURCE_DIR) + "/tests/idl/corpus";
}

// What must hold for any input; false names the first thing that did not.
bool check_one(const std::string &text, std::string *broken)
{
    idl::ParseOptions options;
    options.read_file = [](const std::string &path, std::string &contents) {
        // Only corpus files, by their plain names: no input reads elsewhere.
        if (path.find('/') != std::string::npos || path.find('\\') != std::string::npos)
            return false;
        std::ifstream in(corpus_dir() + "/" + path, std::ios::binary);
        if (!in)
            return false;
        std::ostringstream all;
        all << in.rdbuf();
        contents = all.str();
        return true;
    };
    idl::Diagnostics diagnostics;
    idl::ParsedFile parsed = idl::parse("fuzz.idl", text, options, diagnostics);
    if (diagnostics.messages().size() > idl::Diagnostics::default_most) {
        *broken = "more diagnostics than the cap";
        return false;
    }
    for (const std::string &message : diagnostics.messages()) {
        size_t colon = message.find(':');
        if (colon == std::string::npos || message.find(": error: ") == std::string::npos ||
            message.find(".idl:") == std::string::npos) {
            *broken = "a diagnostic not in file:line:col: error: form: " + message;
            return false;
        }
    }
    if (diagnostics.failed())
        return true;
    std::string header = idl::generate_cpp(parsed);
    std::string json = idl::generate_json(parsed);
    if (header.find("#endif // TALON_IDL_FUZZ_IDL_HPP") == std::string::npos) {
        *broken = "a header without its guard's end";
        return false;
    }
    if (json.empty() || json.front() != '{' || json.find("\"definitions\"") == std::string::npos) {
        *broken = "JSON without its definitions";
        return false;
    }
    return true;
}

} // namespace

#ifdef TALON_FUZZ_ENGINE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string broken;
    if (!check_one(std::string(reinterpret_cast<const char *>(data), size), &broken)) {
        std::fprintf(stderr, "%s\n", broken.c_str());
        std::abort();
    }
    return 0;
}

#else

namespace {

std::vector<std::pair<std::string, std::string>> corpus()
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto &entry : std::filesystem::directory_iterator(corpus_dir())) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        files.emplace_back(entry.path().filename().string(), all.str());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(IdlFuzz, CorpusReplays)
{
    auto files = corpus();
    ASSERT_GE(files.size(), 5u);
    for (const auto &[name, text] : files) {
        std::string broken;
        EXPECT_TRUE(check_one(text, &broken)) << name << ": " << broken;
    }
}

// Mutants of the corpus files: octets flipped, dropped, repeated and put in
// from the IDL's own alphabet, from a fixed seed so that a failure repeats.
TEST(IdlFuzz, MutantsOfTheCorpus)
{
    auto files = corpus();
    std::mt19937 random(20261226);
    const std::string alphabet = "{}()<>,;:=+-*/%&|^~\"'#\\ \n0x9_aZ";
    const std::vector<std::string> words = {"module ",           "interface ", "sequence<",
                                            "string<",           "struct ",    "raises(",
                                            "oneway ",           "::",         "#include \"scopes_base.idl\"\n",
                                            "0xffffffffffffffff"};
    int checked = 0;
    for (const auto &[name, text] : files) {
        for (int round = 0; round < 150; ++round) {
            std::string mutant = text;
            int edits = 1 + static_cast<int>(random() % 8);
            for (int e = 0; e < edits && !mutant.empty(); ++e) {
                size_t at = random() % mutant.size();
                switch (random() % 5) {
                case 0:
                    mutant[at] = static_cast<char>(random() % 256);
                    break;
                case 1:
                    mutant.erase(at, 1 + random() % 16);
                    break;
                case 2:
                    mutant.insert(at, mutant.substr(at, 1 + random() % 32));
                    break;
                case 3:
                    mutant[at] = alphabet[random() % alphabet.size()];
                    break;
                default:
                    mutant.insert(at, words[random() % words.size()]);
                    break;
                }
            }
            std::string broken;
            ASSERT_TRUE(check_one(mutant, &broken)) << name << " round " << round << ": " << broken;
            ++checked;
        }
    }
    // Deep nesting and long runs, which a mutant rarely reaches.
    for (const std::string &deep : {std::string(100000, '('), "const long x = " + std::string(5000, '-') + "1;",
                                    "typedef " + std::string(3000, 's') + ";",
                                    [] {
                                        std::string s;
                                        for (int i = 0; i < 2000; ++i)
                                            s += "module m" + std::to_string(i) + " { ";
                                        return s;
                                    }(),
                                    [] {
                                        std::string s = "typedef ";
                                        for (int i = 0; i < 2000; ++i)
                                            s += "sequence<";
                                        return s + "long";
                                    }()}) {
        std::string broken;
        EXPECT_TRUE(check_one(deep, &broken)) << broken;
        ++checked;
    }
    EXPECT_GT(checked, 1000);
}

} // namespace

#endif

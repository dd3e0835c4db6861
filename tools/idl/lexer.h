// talon-idl's lexer: IDL text to tokens, comments dropped, `#include "file"`
// kept as a token of its own (the one preprocessing step there is).
#ifndef TALON_IDL_LEXER_H
#define TALON_IDL_LEXER_H

#include <cstdint>
#include <string>
#include <vector>

#include "idl.h"

namespace idl {

enum class Token { identifier, integer, string, punct, include, end };

struct Lexeme {
    Token token = Token::end;
    std::string text; // identifier, punctuation ("::", "<<"), string or include contents
    uint64_t integer = 0;
    Location at;
};

// The tokens of `text`, ending with Token::end. Unreadable text is reported
// and skipped, so that the parser sees what could be read.
std::vector<Lexeme> lex(const std::string &file, const std::string &text, Diagnostics &diagnostics);

} // namespace idl

#endif

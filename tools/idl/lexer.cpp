/*
 * Turns IDL text into a flat list of lexemes and records errors in Diagnostics. The run() loop
 * skips blanks and comments, notes the position, then lets next_token() choose a reader by the
 * first character. The readers share one cursor, moved by advance(), which also keeps the line,
 * the column and the start-of-line flag that #include depends on. A reader that meets bad input
 * reports it and returns false; the loop goes on from wherever the cursor stands, so one run can
 * report several errors. An #include becomes a lexeme holding the file name and is not opened
 * here.
 */
#include "lexer.h"

#include <cctype>
#include <cstdio>

namespace idl {

// Errors past the limit are dropped silently, so callers may report without checking full() first.
void Diagnostics::error(const Location &at, const std::string &message)
{
    if (full())
        return;
    messages_.push_back(at.file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
                        ": error: " + message);
}

namespace {

bool ident_start(char c)
{
    // The ctype functions are undefined for negative values other than EOF, hence the cast to
    // unsigned char here and below.
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool ident_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

class Lexer {
public:
    Lexer(const std::string &file, const std::string &text, Diagnostics &diagnostics)
        : file_(file), text_(text), diagnostics_(diagnostics)
    {}

    std::vector<Lexeme> run()
    {
        std::vector<Lexeme> out;
        // Checked once per token, so a text full of errors stops being read soon after the limit
        // is reached.
        while (!diagnostics_.full()) {
            skip_space_and_comments();
            if (pos_ >= text_.size())
                break;
            Lexeme lexeme;
            lexeme.at = here();
            // Every path through next_token() consumes at least one character; a new one must too,
            // or this loop would not end.
            if (next_token(lexeme))
                out.push_back(std::move(lexeme));
        }
        // The list always closes with an extra lexeme without text, placed where reading stopped,
        // so it is never empty, even for empty input.
        Lexeme end;
        end.at = here();
        out.push_back(end);
        return out;
    }

private:
    Location here() const { return Location{file_, line_, column_}; }
    // Past the end this gives NUL, which is also what a NUL in the text gives. Loops that accept
    // arbitrary characters therefore test pos_ against the size as well.
    char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    // Needs a character left to read. Columns count bytes, so a tab or one byte of a longer UTF-8
    // sequence adds one.
    void advance()
    {
        if (text_[pos_] == '\n') {
            ++line_;
            column_ = 1;
            line_start_ = true;
        } else {
            ++column_;
            // Blanks leave the flag set, so an indented #include still counts as first on its
            // line.
            if (text_[pos_] != ' ' && text_[pos_] != '\t' && text_[pos_] != '\r')
                line_start_ = false;
        }
        ++pos_;
    }

    void skip_space_and_comments()
    {
        while (pos_ < text_.size()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                advance();
            } else if (c == '/' && peek(1) == '/') {
                while (pos_ < text_.size() && peek() != '\n')
                    advance();
            } else if (c == '/' && peek(1) == '*') {
                Location start = here();
                bool at_line_start = line_start_;
                advance();
                advance();
                while (pos_ < text_.size() && !(peek() == '*' && peek(1) == '/'))
                    advance();
                if (pos_ >= text_.size()) {
                    diagnostics_.error(start, "unterminated comment");
                    return;
                }
                advance();
                advance();
                line_start_ = at_line_start;
            } else {
                return;
            }
        }
    }

    // Reads one token into `lexeme`; false when what was there was reported
    // and skipped instead.
    bool next_token(Lexeme &lexeme)
    {
        char c = peek();
        if (c == '#')
            return directive(lexeme);
        if (ident_start(c)) {
            while (ident_char(peek()))
                lexeme.text += text_[pos_], advance();
            lexeme.token = Token::identifier;
            return true;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) != 0)
            return number(lexeme);
        if (c == '"')
            return string_literal(lexeme, '"');
        if (c == '\'') {
            diagnostics_.error(lexeme.at, "character literals are not supported");
            // Reads the literal into a throwaway lexeme so that its contents are not taken for
            // tokens.
            Lexeme ignored;
            string_literal(ignored, '\'');
            return false;
        }
        // Tried before the single characters, or "::" would come out as two colons. Two closing
        // brackets of nested sequences written together likewise arrive as one ">>".
        static const char *const pairs[] = {"::", "<<", ">>"};
        for (const char *pair : pairs) {
            if (c == pair[0] && peek(1) == pair[1]) {
                lexeme.token = Token::punct;
                lexeme.text = pair;
                advance();
                advance();
                return true;
            }
        }
        if (std::string("{}()<>,;:=+-*/%&|^~[]").find(c) != std::string::npos && c != '\0') {
            lexeme.token = Token::punct;
            lexeme.text = std::string(1, c);
            advance();
            return true;
        }
        diagnostics_.error(lexeme.at, describe_char(c) + " is not part of the IDL");
        advance();
        return false;
    }

    // Printable characters are shown in quotes, others by value: a NUL reads "the octet 0x00".
    static std::string describe_char(char c)
    {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x21 && u < 0x7f)
            return std::string("'") + c + "'";
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", u);
        return std::string("the octet ") + hex;
    }

    bool directive(Lexeme &lexeme)
    {
        // Must be saved first, because stepping over '#' clears the flag.
        bool at_line_start = line_start_;
        advance();
        while (peek() == ' ' || peek() == '\t')
            advance();
        std::string word;
        while (ident_char(peek()))
            word += text_[pos_], advance();
        if (!at_line_start || word != "include") {
            diagnostics_.error(lexeme.at, word.empty() ? std::string("'#' outside an #include")
                                                       : "the preprocessing directive '#" + word +
                                                             "' is not supported (only #include \"file\")");
            skip_line();
            return false;
        }
        while (peek() == ' ' || peek() == '\t')
            advance();
        if (peek() != '"') {
            diagnostics_.error(here(), "#include takes a file name in double quotes");
            skip_line();
            return false;
        }
        Lexeme name;
        if (!string_literal(name, '"'))
            return false;
        lexeme.token = Token::include;
        lexeme.text = name.text;
        return true;
    }

    // Stops before the newline, so that advance() later counts it and sets the start-of-line flag
    // again.
    void skip_line()
    {
        while (pos_ < text_.size() && peek() != '\n')
            advance();
    }

    // Reads an unsigned value; a minus sign is a separate token. 0x1F gives 1 * 16 + 15 = 31 and
    // 017 gives 1 * 8 + 7 = 15.
    bool number(Lexeme &lexeme)
    {
        size_t start = pos_;
        int base = 10;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            base = 16;
            advance();
            advance();
        } else if (peek() == '0') {
            base = 8;
        }
        std::string digits;
        // Takes the whole run of letters, digits and dots before judging it, so "12ab" yields one
        // error rather than a number and a name.
        while (ident_char(peek()) || peek() == '.')
            digits += text_[pos_], advance();
        // In base 16 an 'e' is a digit: 0x1e5 is an integer, 1e5 is rejected.
        if (digits.find_first_of(".") != std::string::npos ||
            (base != 16 && digits.find_first_of("eE") != std::string::npos)) {
            diagnostics_.error(lexeme.at, "floating-point literals are not supported");
            return false;
        }
        uint64_t value = 0;
        bool ok = !(base == 16 && digits.empty());
        for (char d : digits) {
            int v = std::isdigit(static_cast<unsigned char>(d)) != 0 ? d - '0'
                    : std::isxdigit(static_cast<unsigned char>(d)) != 0
                        ? std::tolower(static_cast<unsigned char>(d)) - 'a' + 10
                        : 99;
            if (v >= base) {
                ok = false;
                break;
            }
            // Tests before multiplying, as unsigned arithmetic would wrap unnoticed. In base 10,
            // after 1844674407370955161 a final 5 still fits in 64 bits and a 6 does not.
            if (value > (UINT64_MAX - static_cast<uint64_t>(v)) / static_cast<uint64_t>(base)) {
                diagnostics_.error(lexeme.at, "integer literal too large");
                return false;
            }
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(v);
        }
        if (!ok) {
            diagnostics_.error(lexeme.at, "malformed integer literal '" + text_.substr(start, pos_ - start) + "'");
            return false;
        }
        lexeme.token = Token::integer;
        lexeme.integer = value;
        lexeme.text = text_.substr(start, pos_ - start);
        return true;
    }

    // The cursor must be on the opening quote. The lexeme is filled in only on success, with
    // escapes already replaced and the quotes removed.
    bool string_literal(Lexeme &lexeme, char quote)
    {
        Location start = here();
        advance();
        std::string value;
        while (pos_ < text_.size() && peek() != quote && peek() != '\n') {
            char c = peek();
            if (c != '\\') {
                value += c;
                advance();
                continue;
            }
            advance();
            char e = peek();
            static const std::string plain = "ntvbrfa\\?'\"";
            static const std::string meant = "\n\t\v\b\r\f\a\\?'\"";
            // The two strings run in parallel: 't' is at index 1 of the first, and index 1 of the
            // second is a tab.
            if (size_t at = plain.find(e); at != std::string::npos && e != '\0') {
                value += meant[at];
                advance();
            } else if (e == 'x') {
                advance();
                unsigned v = 0;
                int count = 0;
                // Takes at most two digits, so "\x414" is the character 0x41 followed by a plain
                // '4'.
                while (count < 2 && std::isxdigit(static_cast<unsigned char>(peek())) != 0) {
                    char d = peek();
                    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(d)) != 0
                                                           ? d - '0'
                                                           : std::tolower(static_cast<unsigned char>(d)) - 'a' + 10);
                    ++count;
                    advance();
                }
                if (count == 0) {
                    diagnostics_.error(here(), "\\x without hex digits");
                    return false;
                }
                value += static_cast<char>(v);
            } else {
                diagnostics_.error(here(), "unknown escape sequence in a string");
                return false;
            }
        }
        if (peek() != quote) {
            diagnostics_.error(start, "unterminated string");
            return false;
        }
        advance();
        // Checked on the finished value, which catches both a raw NUL in the text and one written
        // as \x00.
        if (value.find('\0') != std::string::npos) {
            diagnostics_.error(start, "a string holds a NUL");
            return false;
        }
        lexeme.token = Token::string;
        lexeme.text = value;
        return true;
    }

    // The text and file name are held by reference and must outlive the lexer; lex() uses it only
    // within one expression.
    const std::string &file_;
    const std::string &text_;
    Diagnostics &diagnostics_;
    size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
    bool line_start_ = true;
};

} // namespace

std::vector<Lexeme> lex(const std::string &file, const std::string &text, Diagnostics &diagnostics)
{
    return Lexer(file, text, diagnostics).run();
}

} // namespace idl

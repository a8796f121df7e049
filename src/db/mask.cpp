#include "db/mask.hpp"

#include <cctype>
#include <algorithm>
#include <optional>
#include <vector>

namespace vornik::db {

namespace {

constexpr std::string_view kMask = "***";

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool same_word(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    if (at > 0 && word_char(text[at - 1])) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return at + word.size() == text.size() || !word_char(text[at + word.size()]);
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

// The end of a quoted literal starting at `open` (one past its closing quote, or the
// end of the text); doubled quotes and backslash escapes stay inside.
std::size_t literal_end(std::string_view text, std::size_t open) {
    char q = text[open];
    std::size_t i = open + 1;
    while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            i += 2;
            continue;
        }
        if (text[i] == q) {
            if (i + 1 < text.size() && text[i + 1] == q) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return text.size();
}

struct Span {
    std::size_t from;
    std::size_t to;  // the literal's inside
};

// A literal right at `i` (after blanks, "=" or "("): its inside.
std::optional<Span> literal_at(std::string_view text, std::size_t i) {
    i = skip_blanks(text, i);
    while (i < text.size() && (text[i] == '=' || text[i] == '(')) i = skip_blanks(text, i + 1);
    if (i >= text.size() || (text[i] != '\'' && text[i] != '"' && text[i] != '$')) return std::nullopt;
    if (text[i] == '$') {  // a dollar-quoted literal: $tag$ ... $tag$
        std::size_t tag_end = text.find('$', i + 1);
        if (tag_end == std::string_view::npos) return std::nullopt;
        std::string_view tag = text.substr(i, tag_end - i + 1);
        std::size_t close = text.find(tag, tag_end + 1);
        std::size_t end = close == std::string_view::npos ? text.size() : close;
        return Span{tag_end + 1, end};
    }
    std::size_t end = literal_end(text, i);
    std::size_t inside_end = end > i + 1 && end <= text.size() && text[end - 1] == text[i] ? end - 1 : end;
    return Span{i + 1, inside_end};
}

void sql_secret_spans(std::string_view text, std::vector<Span>& spans) {
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\'' || c == '"' || c == '`') {
            i = literal_end(text, i);
            continue;
        }
        if (same_word(text, i, "PASSWORD")) {
            if (auto s = literal_at(text, i + 8)) {
                spans.push_back(*s);
                i = s->to;
                continue;
            }
        } else if (same_word(text, i, "IDENTIFIED")) {
            // IDENTIFIED [WITH plugin] BY|AS [PASSWORD] 'secret', up to the statement's end.
            std::size_t j = i + 10;
            while (j < text.size() && text[j] != ';') {
                if (text[j] == '\'' || text[j] == '"' || text[j] == '`') {
                    j = literal_end(text, j);
                    continue;
                }
                std::size_t after = 0;
                if (same_word(text, j, "BY")) after = j + 2;
                if (same_word(text, j, "AS")) after = j + 2;
                if (after != 0) {
                    std::size_t k = skip_blanks(text, after);
                    if (same_word(text, k, "PASSWORD")) k += 8;
                    if (auto s = literal_at(text, k)) spans.push_back(*s);
                    break;
                }
                ++j;
            }
        }
        ++i;
    }
}

// MongoDB texts: the string after a `pwd` or `password` key (bare or quoted) and the
// second argument of changeUserPassword(user, password).
std::optional<Span> mongo_literal_after_colon(std::string_view text, std::size_t i) {
    i = skip_blanks(text, i);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skip_blanks(text, i + 1);
    if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) return std::nullopt;
    return literal_at(text, i);
}

bool mongo_secret_key(std::string_view key) { return key == "pwd" || key == "password"; }

void mongo_secret_spans(std::string_view text, std::vector<Span>& spans) {
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\'' || c == '"') {
            std::size_t end = literal_end(text, i);
            std::size_t inside_end = end > i + 1 && text[end - 1] == c ? end - 1 : end;
            if (mongo_secret_key(text.substr(i + 1, inside_end - i - 1))) {
                if (auto s = mongo_literal_after_colon(text, end)) {
                    spans.push_back(*s);
                    i = s->to;
                    continue;
                }
            }
            i = end;
            continue;
        }
        bool starts_word = i == 0 || !word_char(text[i - 1]);
        if (starts_word && (text.compare(i, 3, "pwd") == 0 || text.compare(i, 8, "password") == 0)) {
            std::size_t len = text.compare(i, 3, "pwd") == 0 ? 3 : 8;
            if (i + len >= text.size() || !word_char(text[i + len])) {
                if (auto s = mongo_literal_after_colon(text, i + len)) {
                    spans.push_back(*s);
                    i = s->to;
                    continue;
                }
            }
        }
        if (starts_word && text.compare(i, 18, "changeUserPassword") == 0) {
            std::size_t j = skip_blanks(text, i + 18);
            if (j < text.size() && text[j] == '(') {
                j = skip_blanks(text, j + 1);
                if (j < text.size() && (text[j] == '\'' || text[j] == '"')) {
                    j = skip_blanks(text, literal_end(text, j));
                    if (j < text.size() && text[j] == ',') {
                        if (auto s = literal_at(text, j + 1)) {
                            spans.push_back(*s);
                            i = s->to;
                            continue;
                        }
                    }
                }
            }
        }
        ++i;
    }
}

struct Token {
    std::size_t from;
    std::size_t to;
    std::string text;  // unquoted
};

// The console's own splitting of a Redis command, with each argument's place in the text.
std::vector<Token> redis_tokens(std::string_view text) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size()) break;
        Token t{i, i, {}};
        char quote = 0;
        while (i < text.size()) {
            char c = text[i];
            if (quote) {
                if (c == quote) quote = 0;
                else t.text += c;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                break;
            } else {
                t.text += c;
            }
            ++i;
        }
        t.to = i;
        out.push_back(std::move(t));
    }
    return out;
}

bool token_is(const Token& t, std::string_view word) {
    if (t.text.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(t.text[i])) != word[i]) return false;
    }
    return true;
}

void redis_secret_spans(std::string_view text, std::vector<Span>& spans) {
    auto tokens = redis_tokens(text);
    if (tokens.empty()) return;
    auto whole = [&](std::size_t k) { spans.push_back(Span{tokens[k].from, tokens[k].to}); };
    if (token_is(tokens[0], "AUTH")) {
        if (tokens.size() >= 2) whole(tokens.size() - 1);
    } else if (token_is(tokens[0], "HELLO")) {
        for (std::size_t k = 1; k + 2 < tokens.size() + 0; ++k) {
            if (token_is(tokens[k], "AUTH")) {
                whole(k + 2);
                break;
            }
        }
    } else if (token_is(tokens[0], "CONFIG") && tokens.size() >= 2 && token_is(tokens[1], "SET")) {
        for (std::size_t k = 2; k + 1 < tokens.size(); k += 2) {
            if (token_is(tokens[k], "REQUIREPASS") || token_is(tokens[k], "MASTERAUTH")) whole(k + 1);
        }
    } else if (token_is(tokens[0], "ACL") && tokens.size() >= 2 && token_is(tokens[1], "SETUSER")) {
        for (std::size_t k = 3; k < tokens.size(); ++k) {
            const std::string& v = tokens[k].text;
            if (!v.empty() && (v[0] == '>' || v[0] == '<' || v[0] == '#' || v[0] == '!')) whole(k);
        }
    }
}

}  // namespace

std::string mask_query_secrets(std::string_view text) {
    std::vector<Span> spans;
    sql_secret_spans(text, spans);
    redis_secret_spans(text, spans);
    mongo_secret_spans(text, spans);
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    std::string out;
    std::size_t at = 0;
    for (const auto& s : spans) {
        if (s.from < at) continue;  // already inside a masked span
        out.append(text.substr(at, s.from - at));
        out.append(kMask);
        at = s.to;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace vornik::db

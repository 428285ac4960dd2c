// The diagnosis snippet: the page's text around its first login word, cut in characters.
#include <gtest/gtest.h>

#include "login/interactive_login.h"

namespace tarnwicket::login {
namespace {

// The count is in copies of piece, not bytes, so a multi-byte character is never split.
std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(DiagnosisSnippet, EightyCharactersBeforeTheWordAndOneHundredTwentyFromItsStartInCharacters) {
    struct Case {
        const char* what;
        std::string html;
        std::string expected;
    };
    const std::string before = repeat("页", 100), after = repeat("文", 200);
    // The 120 characters after the cut include the login word itself: 扫码登录 takes 4 and leaves 116,
    // 登录 leaves 118, "log in" leaves 114. An exact-case match wins even when a differently cased
    // one comes earlier, which is why the fourth case is cut around the final "sign in". Line
    // breaks come out as single spaces.
    const Case cases[] = {
        // Three bytes a character: 80 characters before are 240 bytes.
        {"a Chinese page", before + "扫码登录" + after, repeat("页", 80) + "扫码登录" + repeat("文", 116)},
        {"near the start", "短" + std::string("登录") + after, "短登录" + repeat("文", 118)},
        {"near the end", before + "登录", repeat("页", 80) + "登录"},
        {"the exact case first", repeat("a", 100) + "Sign in" + repeat("b", 100) + "sign in", repeat("b", 80) + "sign in"},
        {"any case when no exact match", "x\nSIGN IN\ry", "x SIGN IN y"},
        {"mixed widths", repeat("é", 90) + "log in" + repeat("z", 200), repeat("é", 80) + "log in" + repeat("z", 114)},
        {"no login word", "<html>欢迎</html>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(diagnosis_html_snippet(c.html), c.expected);
    }
}

}  // namespace
}  // namespace tarnwicket::login

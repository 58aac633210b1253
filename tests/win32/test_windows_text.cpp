// Windows' wide texts reach the UTF-8 log unchanged, whatever the language.
#include <gtest/gtest.h>

#include <string>

#include "platform/udp_sender.h"
#include "platform/win32/utf8.h"
#include "platform/win32/windows_include.h"

namespace bridge::platform {
namespace {

TEST(WindowsText, WideTextBecomesUtf8WhateverItsScript) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    const Case cases[] = {
        {L"", ""},
        {L"plain", "plain"},
        {L"Zugriff verweigert: \u00e4\u00f6\u00fc\u00df",
         "Zugriff verweigert: \xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"},
        {L"\u30a2\u30af\u30bb\u30b9\u304c\u62d2\u5426\u3055\u308c\u307e\u3057\u305f",
         "\xe3\x82\xa2\xe3\x82\xaf\xe3\x82\xbb\xe3\x82\xb9\xe3\x81\x8c\xe6\x8b\x92\xe5\x90\xa6"
         "\xe3\x81\x95\xe3\x82\x8c\xe3\x81\xbe\xe3\x81\x97\xe3\x81\x9f"},
        {L"\U0001F600 beyond the basic plane", "\xf0\x9f\x98\x80 beyond the basic plane"},
        // A lone surrogate cannot be written in UTF-8: the replacement character stands for it.
        {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x", "\xef\xbf\xbdx"},
    };
    for (const Case& c : cases) EXPECT_EQ(Utf8FromWide(c.wide), c.utf8);
}

TEST(WindowsText, SocketErrorTextIsTheSystemsMessageWithItsCode) {
    const std::string text = SocketErrorText(WSAECONNREFUSED);
    EXPECT_TRUE(text.ends_with(" (" + std::to_string(WSAECONNREFUSED) + ")")) << text;
    EXPECT_GT(text.size(), std::string(" (10061)").size() + 5) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(SocketErrorText(0x7FFFFFF0), "error (" + std::to_string(0x7FFFFFF0) + ")");
}

}  // namespace
}  // namespace bridge::platform

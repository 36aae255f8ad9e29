#include "tarnwick/html/charset.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::html {
namespace {

TEST(Charset, ReadsTheHeaderParameter) {
  EXPECT_EQ(charset_from_content_type("text/html; charset=UTF-8"), "UTF-8");
  EXPECT_EQ(charset_from_content_type("text/html;CHARSET=\"iso-8859-1\""), "iso-8859-1");
  EXPECT_EQ(charset_from_content_type("text/html"), std::nullopt);
  EXPECT_EQ(charset_from_content_type("text/x-charset=big5"), std::nullopt);  // not a parameter
}

TEST(Charset, ReadsTheMetaElementNearTheStart) {
  EXPECT_EQ(charset_from_meta("<html><head><meta charset=\"windows-1251\"></head>"), "windows-1251");
  EXPECT_EQ(charset_from_meta("<META http-equiv=Content-Type content='text/html; charset=Shift_JIS'>"), "Shift_JIS");
  EXPECT_EQ(charset_from_meta("<meta name=x><p>charset=koi8-r</p>"), std::nullopt);
  std::string late(2000, ' ');
  late.append("<meta charset=utf-16>");
  EXPECT_EQ(charset_from_meta(late), std::nullopt);
  EXPECT_EQ(declared_charset("text/html; charset=koi8-r", "<meta charset=utf-8>"), "koi8-r");
  EXPECT_EQ(declared_charset(std::nullopt, "<meta charset=utf-8>"), "utf-8");
}

TEST(Charset, DecodesWithIcuAndReplacesWhatDoesNotDecode) {
  EXPECT_EQ(decode_to_utf8("caf\xE9", "iso-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_to_utf8("\x93q\x94", "latin1"), "\xE2\x80\x9Cq\xE2\x80\x9D");  // read as windows-1252
  EXPECT_EQ(decode_to_utf8("\xCF\xF0\xE8", "windows-1251"), "\xD0\x9F\xD1\x80\xD0\xB8");
  EXPECT_EQ(decode_to_utf8("\xEF\xBB\xBFok\xFF", std::nullopt), "ok\xEF\xBF\xBD");
  EXPECT_EQ(decode_to_utf8("ok", "no-such-charset"), "ok");
  EXPECT_EQ(decode_to_utf8("\x82\xA0", "Shift_JIS"), "\xE3\x81\x82");
}

}  // namespace
}  // namespace tarnwick::html

#include "tarnwick/service/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::service {
namespace {

TEST(Redaction, Base64MatchesTheStandardAlphabetWithPadding) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("user@example.org:tok/en+?"), "dXNlckBleGFtcGxlLm9yZzp0b2svZW4rPw==");
  EXPECT_EQ(basic_authorization("a", "b"), "Basic YTpi");
}

TEST(Redaction, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("a-b.c_d~e f/g\xC3\xA9"), "a-b.c_d~e%20f%2Fg%C3%A9");
}

TEST(Redaction, EveryFormOfACredentialIsRemoved) {
  Credentials credentials;
  credentials.add("short");  // too short to be told from other words
  credentials.add("tok/en-0123456789");
  credentials.add_basic("user@example.org", "api-token-77abc");
  const std::string text =
      "as given tok/en-0123456789, encoded tok%2Fen-0123456789, basic " + base64("user@example.org:api-token-77abc") +
      ", pair user@example.org:api-token-77abc, decoded api-token-77abc, short";
  EXPECT_EQ(credentials.redact(text),
            "as given [redacted], encoded [redacted], basic [redacted], pair [redacted], decoded [redacted], short");
}

TEST(Redaction, AnAuthorizationValueGivesWhatItCarries) {
  Credentials credentials;
  credentials.add_authorization(basic_authorization("someone@x.org", "jira-api-token-77"));
  EXPECT_EQ(credentials.redact("invalid token jira-api-token-77"), "invalid token [redacted]");
  Credentials bearer;
  bearer.add_authorization("Bearer secret-token-0123");
  EXPECT_EQ(bearer.redact("auth=Bearer secret-token-0123 or secret-token-0123"), "auth=[redacted] or [redacted]");
}

TEST(Redaction, AUrlsUserInformationIsACredential) {
  Credentials credentials;
  credentials.add_url_userinfo("http://admin:pass-word-123@db.example:8000/path?x=1");
  EXPECT_EQ(credentials.redact("to admin:pass-word-123 as " + base64("admin:pass-word-123") + " pass-word-123"),
            "to [redacted] as [redacted] [redacted]");
  // Wherever the client reads a login: after one to three slashes.
  Credentials slashes;
  slashes.add_url_userinfo("http:///admin:pass-word-123@db.example/");
  EXPECT_EQ(slashes.redact("to admin:pass-word-123"), "to [redacted]");
  Credentials none;
  none.add_url_userinfo("http://db.example:8000/a@b");
  EXPECT_TRUE(none.empty());
}

// The client decodes the user information before it sends it as Basic
// authorization: each form, as written and as sent, is removed.
TEST(Redaction, PercentEncodedUserInformationIsRemovedAsWrittenAndAsSent) {
  Credentials credentials;
  credentials.add_url_userinfo("http://admin:Sk%2FTok%2ben-0123@db.example/");
  EXPECT_EQ(credentials.redact("written Sk%2FTok%2ben-0123, sent Sk/Tok+en-0123 as " +
                               base64("admin:Sk/Tok+en-0123") + " or admin:Sk/Tok+en-0123"),
            "written [redacted], sent [redacted] as [redacted] or [redacted]");
  Credentials token;
  token.add_url_userinfo("https://tok%2Fen-0123456@api.example/");
  EXPECT_EQ(token.redact("tok%2Fen-0123456 tok/en-0123456 " + base64("tok/en-0123456:")),
            "[redacted] [redacted] [redacted]");
  // The user beside a password names the account it opens: it goes too.
  Credentials login;
  login.add_url_userinfo("http://gate%2Bkeeper%40example.org:pw-0123456@db.example/");
  EXPECT_EQ(login.redact("user gate%2Bkeeper%40example.org, sent gate+keeper@example.org"),
            "user [redacted], sent [redacted]");
}

TEST(Redaction, AQuoteCutInsideACredentialShowsNoneOfIt) {
  Credentials credentials({"secret-token-0123456789"});
  const std::string body = std::string(14, 'x') + "secret-token-0123456789 and more";
  EXPECT_EQ(credentials.quote(body, 20), std::string(14, 'x') + "... [cut: body longer than 20 bytes]");
  EXPECT_EQ(credentials.quote("ok secret-token-0123456789", 100), "ok [redacted]");
}

}  // namespace
}  // namespace tarnwick::service

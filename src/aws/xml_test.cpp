/*
 * Checks the XML parser and the STS reply readers on literal documents, without network or files.
 * One sample reply serves both as the accepted case and, with one edit at a time, as the source of
 * most refused ones. The remaining tests cover error summaries, character references and the
 * nesting limit.
 */
#include "aws/web_identity.hpp"
#include "aws/xml.hpp"

#include <gtest/gtest.h>

#include "error/error.hpp"

namespace vz::aws {
namespace {

// The reply of AWS's documentation example, shortened.
constexpr std::string_view assume_role_reply = R"(<?xml version="1.0" encoding="UTF-8"?>
<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleWithWebIdentityResult>
    <SubjectFromWebIdentityToken>amzn1.account.AF6RHO7KZU5XRVQJGXK6HB56KR2A</SubjectFromWebIdentityToken>
    <Audience>client.5498841531868486423.1548@apps.example.com</Audience>
    <AssumedRoleUser>
      <Arn>arn:aws:sts::123456789012:assumed-role/FederatedWebIdentityRole/app1</Arn>
      <AssumedRoleId>AROACLKWSDQRAOEXAMPLE:app1</AssumedRoleId>
    </AssumedRoleUser>
    <Credentials>
      <SessionToken>AQoDYXdzEE0a8ANXXXXXXXXNO1ewxE5TijQyp+IEXAMPLE&amp;+/=</SessionToken>
      <SecretAccessKey>wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY</SecretAccessKey>
      <Expiration>2014-10-24T23:00:23Z</Expiration>
      <AccessKeyId>ASgeIAIOSFODNN7EXAMPLE</AccessKeyId>
    </Credentials>
    <!-- a comment -->
    <SourceIdentity>SourceIdentityValue</SourceIdentity>
    <Provider>www.amazon.com</Provider>
  </AssumeRoleWithWebIdentityResult>
  <ResponseMetadata>
    <RequestId>ad4156e9-bce1-11e2-82e6-6b6efEXAMPLE</RequestId>
  </ResponseMetadata>
</AssumeRoleWithWebIdentityResponse>
)";

TEST(AwsStsReply, ReadsTheCredentialsAndWipesTheText) {
    std::string text(assume_role_reply);
    const Credentials credentials = read_assume_role_response(text);
    EXPECT_EQ(credentials.access_key_id, "ASgeIAIOSFODNN7EXAMPLE");
    EXPECT_EQ(credentials.secret_access_key.expose(), "wJzxyQAywICNO/U9FHUOY/kMbKbrSXvNTQZBBNUHM");
    ASSERT_TRUE(credentials.session_token);
    // The sample has "&amp;" in the token, so this also shows that references are decoded before
    // the credentials are built.
    EXPECT_EQ(credentials.session_token->expose(), "AQoDYXdzEE0a8ANXXXXXXXXNO1ewxE5TijQyp+IEXAMPLE&+/=");
    // Wiping leaves the caller's string with length zero, not merely overwritten.
    EXPECT_TRUE(text.empty());
}

TEST(AwsStsReply, RefusesDocumentsThatAreNotExactlyTheReply) {
    const std::string reply(assume_role_reply);
    // Edits a fresh copy and changes the first occurrence only. The pattern must occur in the
    // reply: otherwise find gives npos and replace throws std::out_of_range, so an outdated
    // pattern fails the test.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = reply;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The cases fail at different stages. A removed or doubled AccessKeyId still parses and is
    // refused by only_child, while the mismatched tag, DOCTYPE, unknown entity, CDATA, trailing
    // element, unquoted attribute and zero character reference are refused by the parser.
    const std::vector<std::string> cases = {
        replaced("<AccessKeyId>ASgeIAIOSFODNN7EXAMPLE</AccessKeyId>", ""),
        replaced("<AccessKeyId>", "<AccessKeyId>A</AccessKeyId><AccessKeyId>"),
        replaced("</Credentials>", "</Credential>"),
        replaced("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"x\">]>"),
        replaced("&amp;", "&e;"),
        replaced("EXAMPLEKEY", "<![CDATA[x]]>"),
        replaced("AssumeRoleWithWebIdentityResponse xmlns", "ErrorResponse xmlns") ,
        reply + "<extra/>",
        "",
        "<a><b></a></b>",
        "<a x=1></a>",
        "<a>&#0;</a>",
    };
    for (const auto& text : cases) {
        // The reader empties its argument, so it gets a copy and the original remains for the
        // failure message.
        std::string copy = text;
        EXPECT_THROW(read_assume_role_response(copy), Error) << text;
    }
}

TEST(AwsStsReply, SummarisesErrorResponses) {
    // The reference &#x41; is 65, the letter A at the end of the expected message.
    EXPECT_EQ(sts_error_summary("<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error>"
                                "<Type>Sender</Type><Code>InvalidIdentityToken</Code>"
                                "<Message>No OpenIDConnect provider found &#x41;</Message></Error>"
                                "<RequestId>x</RequestId></ErrorResponse>"),
              "InvalidIdentityToken: No OpenIDConnect provider found A");
    // Two routes to no summary: this text fails to parse, while the next one parses but has
    // another root name.
    EXPECT_EQ(sts_error_summary("not xml"), std::nullopt);
    EXPECT_EQ(sts_error_summary("<Other/>"), std::nullopt);
}

TEST(AwsXml, DecodesReferencesAndSkipsAttributes) {
    XmlElement root = parse_xml("<r a='1' b=\"x&gt;\"><c>&lt;&#233;&#x1F600;&quot;&apos;</c><d/></r>");
    // 233 becomes the two bytes C3 A9, and 0x1F600 becomes the four bytes F0 9F 98 80.
    EXPECT_EQ(root.only_child("c").text, "<\xc3\xa9\xf0\x9f\x98\x80\"'");
    EXPECT_TRUE(root.only_child("d").children.empty());
    std::string deep;
    // The 33rd tag reaches element() with depth 32 and is refused there, before the input runs
    // out.
    for (int i = 0; i < 40; ++i) deep += "<a>";
    EXPECT_THROW(parse_xml(deep), Error);
}

}  // namespace
}  // namespace vz::aws

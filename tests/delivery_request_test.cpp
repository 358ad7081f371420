#include <gtest/gtest.h>

#include <string>

#include "core/network/QXHitRequest.h"

namespace {

class HitRequestTest : public ::testing::Test {};

TEST_F(HitRequestTest, AHitIsAFormPostOfItsBodyToItsURL) {
  const std::string body("a=1&b=%20\0\xFF", 12);
  const QXHTTPRequest request =
      QXBuildHitRequest("https://collect1.quorvex.net/2/", body, "ID-7", "App/1.0");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://collect1.quorvex.net/2/");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("User-Agent"), "App/1.0");
}

TEST_F(HitRequestTest, TheHitIdentifierTravelsInItsOwnHeader) {
  const QXHTTPRequest request = QXBuildHitRequest("http://h/", "", "6F1C-42", "");
  EXPECT_EQ(request.header(kQXHitIdentifierHeader), "6F1C-42");
  EXPECT_EQ(std::string(kQXHitIdentifierHeader), "X-Quorvex-Hit-Id");
}

TEST_F(HitRequestTest, NoUserAgentHeaderWhenThereIsNone) {
  const QXHTTPRequest request = QXBuildHitRequest("http://h/", "", "1", "");
  EXPECT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.header("User-Agent"), "");
}

TEST_F(HitRequestTest, TheUserAgentHeaderIsOneShortLineWhateverTheApplicationIsCalled) {
  const std::pair<std::string, std::string> cases[] = {
      {"Shop\r\nX-Injected: 1/2.0", "ShopX-Injected: 1/2.0"},
      {std::string(1 << 20, 'a'), std::string(256, 'a')},
      {std::string(255, 'a') + "\xC3\xA9", std::string(255, 'a')},
      {std::string(253, 'a') + "\xE2\x82\xAC", std::string(253, 'a') + "\xE2\x82\xAC"},
      {"\r\n", ""}};
  for (const auto& [agent, header] : cases) {
    const QXHTTPRequest request = QXBuildHitRequest("http://h/", "", "1", agent);
    EXPECT_EQ(request.header("User-Agent"), header);
  }
}

TEST_F(HitRequestTest, HeaderNamesAreLookedUpWithoutRegardToCase) {
  const QXHTTPRequest request = QXBuildHitRequest("http://h/", "", "1", "");
  EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("x-quorvex-hit-id"), "1");
}

TEST_F(HitRequestTest, TheOriginIsSchemeHostAndPortAsLibcurlReadsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Collect1.Quorvex.NET/2/?q=1", "https://collect1.quorvex.net:443"},
      {"https://h", "https://h:443"},
      {"https://h:443/7/", "https://h:443"},
      {"http://127.0.0.1:8080/7/", "http://127.0.0.1:8080"},
      {"http://host#fragment", "http://host:80"},
      // Credentials name no other place.
      {"https://user:secret@collect1.quorvex.net/2/", "https://collect1.quorvex.net:443"},
      // Not a URL: its own origin.
      {"not a url", "not a url"},
      {"", ""}};
  for (const auto& [url, origin] : cases) {
    EXPECT_EQ(QXOriginOf(url), origin) << url;
  }
}

TEST_F(HitRequestTest, LoopbackOriginsAreTheOnesOnThisMachineWhateverTheirForm) {
  for (const char* origin :
       {"http://127.0.0.1:8080", "http://127.1.2.3", "https://localhost", "http://[::1]:9000",
        "http://[::1]", "http://127.1", "http://2130706433", "http://[::ffff:127.0.0.1]",
        "http://[0:0:0:0:0:0:0:1]", "http://127.0.0", "http://0x7f000001"}) {
    EXPECT_TRUE(QXIsLoopbackOrigin(origin)) << origin;
  }
  for (const char* origin :
       {"https://collect1.quorvex.net", "http://127.0.0.1.example.net", "http://10.0.0.1",
        "http://localhost.example", "http://[::10]", "http://[::ffff:10.0.0.1]", "not a url", ""}) {
    EXPECT_FALSE(QXIsLoopbackOrigin(origin)) << origin;
  }
}

}  // namespace

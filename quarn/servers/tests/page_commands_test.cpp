// fetch_page_title and take_snapshot against crafted pages of a loopback stub and local files.
#include "quarn/servers/page_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "quarn/servers/page_text.h"
#include "quarn/servers/tests/rig.h"

namespace quarn::servers {
namespace {

using testing::Rig;
using namespace std::string_literals;
using testing::url_of;
namespace fs = std::filesystem;

// One canned reply. An empty content_type sends no such header at all, and extra carries the
// others, such as the location of a redirect.
struct Page {
  unsigned status;
  std::string content_type;
  std::string body;
  quarn_http::HeaderList extra;
};

// Serves the pages by path; every request's User-Agent is kept.
std::uint16_t serve_pages(Rig& rig, std::map<std::string, Page> pages, std::shared_ptr<std::string> agent = nullptr) {
  // The handler owns the page map, so it stays valid after serve_pages returns. The agent string
  // is shared with the caller and overwritten by each request without a lock, so it should be read
  // once the fetches are over.
  return rig.serve([pages = std::move(pages), agent](quarn_http::IncomingRequest in)
                       -> boost::asio::awaitable<quarn_http::OutgoingResponse> {
    if (agent) *agent = quarn_http::header_value(in.headers, "user-agent").value_or("");
    // The request target has to equal the key exactly. Anything else gets a 404 without a body.
    const auto it = pages.find(in.target);
    if (it == pages.end()) co_return quarn_http::OutgoingResponse{404, {}, {}};
    quarn_http::OutgoingResponse out{static_cast<std::uint16_t>(it->second.status), it->second.extra, it->second.body};
    if (!it->second.content_type.empty()) out.headers.emplace_back("content-type", it->second.content_type);
    co_return out;
  });
}

TEST(FetchPageTitle, CraftedPages) {
  Rig rig;
  // 997 letters and one three-byte character make 1000 bytes, so the title begins right after the
  // first 1000 bytes. It must still be found.
  const std::string multibyte = std::string(997, 'a') + "\xE4\xB8\xAD" + "<title>late</title>";
  auto agent = std::make_shared<std::string>();
  const auto port = serve_pages(
      rig,
      {
          {"/upper", {200, "text/html", "<HTML><TITLE>Home</TITLE></HTML>", {}}},
          {"/lines", {200, "text/html", "<title>\n   First line\n second line  \n</title>", {}}},
          {"/markup", {200, "text/html", "<title>A <b>bold</b> title</title>", {}}},
          {"/latin1", {200, "text/html; charset=ISO-8859-1", "<title>Caf\xE9 cr\xE8me</title>", {}}},
          {"/quoted", {200, "text/html; charset=\"windows-1252\"", "<title>\x93quoted\x94</title>", {}}},
          {"/broken", {200, "text/html", "<title>bad \xFF byte</title>", {}}},
          {"/missing", {404, "text/html", "<html><title>Not here</title></html>", {}}},
          {"/moved", {302, "text/html", "<title>Moved</title>", {{"location", "/upper"}}}},
          {"/none", {200, "text/html", "<p>no title</p>", {}}},
          {"/blank", {200, "text/html", "<title>  \t </title>", {}}},
          {"/attrs", {200, "text/html", "<title lang=\"en\">With attributes</title>", {}}},
          {"/wide", {200, "text/html", multibyte, {}}},
      },
      agent);
  struct Case {
    const char* path;
    std::string title;
  };
  // The fallback is the host name, used when there is no title or when the title contains markup.
  // A title of nothing but spaces is still a title and gives an empty string. Whitespace is
  // trimmed at the ends but kept inside, as /lines shows. A 404 page's title counts and a redirect
  // is followed. Bytes are decoded by the declared charset: 0x93 in windows-1252 becomes a curly
  // quote, and an invalid 0xFF becomes U+FFFD.
  const std::vector<Case> cases = {
      {"/upper", "Home"},
      {"/lines", "First line\n second line"},
      {"/markup", "127.0.0.1"},
      {"/latin1", "Café crème"},
      {"/quoted", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"/broken", "bad \xEF\xBF\xBD byte"},
      {"/missing", "Not here"},
      {"/moved", "Home"},
      {"/none", "127.0.0.1"},
      {"/blank", ""},
      {"/attrs", "With attributes"},
      {"/wide", "late"},
  };
  for (const auto& c : cases) {
    auto title = rig.run(fetch_page_title(url_of(port, c.path)));
    ASSERT_TRUE(title) << c.path << ": " << title.error().message;
    EXPECT_EQ(*title, c.title) << c.path;
  }
  // Holds the value from the last fetch of the loop, so this is read after all of them have
  // finished.
  EXPECT_EQ(*agent, kBrowserUserAgent);
  // Pins the length too, so an accidental edit of the constant shows up even though the comparison
  // above uses the same constant on both sides.
  EXPECT_EQ(kBrowserUserAgent.size(), 111u);
}

TEST(FetchPageTitle, FailuresAndFallbacks) {
  Rig rig;
  std::uint16_t gone = 0;
  {
    // The port is released with the listener at the end of the block, so the fetch below meets a
    // refused connection.
    auto l = quarn_http::bind_loopback_listener(rig.runtime().io().get_executor(), 0);
    gone = l->port;
  }
  auto refused = rig.run(fetch_page_title(url_of(gone, "/")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Failed to fetch URL: ")) << refused.error().message;
  // A scheme that cannot be fetched is reported under the same prefix as a network failure.
  auto scheme = rig.run(fetch_page_title("ftp://127.0.0.1/x"));
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(scheme.error().message.starts_with("Failed to fetch URL: "));
}

TEST(TakeSnapshot, WebPages) {
  Rig rig;
  // 999 + 3 + 4 = 1006 bytes. The three-byte character fills bytes 1000 to 1002, so a cut after
  // 1000 bytes would split it.
  const std::string wide = std::string(999, 'a') + "\xE4\xB8\xAD" + "tail";  // byte 1000 inside 中
  // Exactly at the limit, so the snapshot must contain the whole page.
  const std::string exact(1000, 'b');
  const auto port = serve_pages(rig, {
                                         {"/page", {200, "text/html", "<title> Hello </title><p>x</p>", {}}},
                                         {"/upper", {200, "text/html", "<TITLE>Up</TITLE>", {}}},
                                         {"/wide", {200, "text/html", wide, {}}},
                                         {"/exact", {200, "text/html", exact, {}}},
                                         {"/missing", {404, "text/html", "<title>gone</title>", {}}},
                                         {"/moved", {301, "", "", {{"location", "/page"}}}},
                                         {"/latin1", {200, "text/html; charset=latin1", "<title>\xE9t\xE9</title>", {}}},
                                     });
  const auto report = [&](std::string_view path) { return rig.run(take_snapshot(rig.runtime(), url_of(port, path))); };
  auto page = report("/page");
  ASSERT_TRUE(page) << page.error().message;
  // The length counts the bytes of the body: 7 + 7 + 8 for the title with its spaces and 8 for the
  // paragraph make 30. The title line is trimmed, while the snapshot keeps the spaces.
  EXPECT_EQ(*page, "[成功] 页面已成功加载\n\nURL: " + url_of(port, "/page") +
                       "\n标题: Hello\nHTTP 状态: 200 OK\n内容长度: 30 bytes\n\n--- HTML 快照（前 1000 字符）---\n"
                       "<title> Hello </title><p>x</p>");
  // An upper-case tag is not recognized here, whereas fetch_page_title finds it.
  EXPECT_NE(report("/upper")->find("\n标题: 未找到标题\n"), std::string::npos);
  auto cut = report("/wide");
  ASSERT_TRUE(cut);
  // The reported length is that of the whole page. The snapshot on the next line stops at 999
  // bytes, in front of the character that does not fit.
  EXPECT_NE(cut->find("内容长度: 1006 bytes"), std::string::npos);
  EXPECT_TRUE(cut->ends_with("---\n" + std::string(999, 'a'))) << cut->substr(cut->size() - 20);
  EXPECT_TRUE(report("/exact")->ends_with("---\n" + exact));
  auto missing = report("/missing");
  // An HTTP error status makes the snapshot fail, unlike fetch_page_title, which reads the title
  // of a 404 page.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "[错误] 页面加载失败，HTTP 状态码: 404 Not Found");
  auto moved = report("/moved");
  ASSERT_TRUE(moved);
  // The redirect is followed, and the report shows the status and title of the page it leads to.
  EXPECT_NE(moved->find("标题: Hello\nHTTP 状态: 200 OK"), std::string::npos);
  EXPECT_NE(report("/latin1")->find("标题: été"), std::string::npos);
}

TEST(TakeSnapshot, AddressForms) {
  Rig rig;
  struct Case {
    std::string url;
    std::string error;
  };
  // A bare host without a port is not accepted, nor is a scheme in capitals: the check is
  // case-sensitive. The message repeats the input unchanged, even when it is empty.
  for (const auto& c : std::vector<Case>{{"localhost", "Invalid URL format: localhost"},
                                         {"", "Invalid URL format: "},
                                         {"ftp://a.example/", "Invalid URL format: ftp://a.example/"},
                                         {"HTTP://localhost:5173", "Invalid URL format: HTTP://localhost:5173"}}) {
    auto r = rig.run(take_snapshot(rig.runtime(), c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, c.error);
  }
  // host:port is fetched over http.
  const auto port = serve_pages(rig, {{"/", {200, "text/html", "<title>dev</title>", {}}}});
  auto dev = rig.run(take_snapshot(rig.runtime(), "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(dev) << dev.error().message;
  EXPECT_NE(dev->find("URL: http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
}

TEST(TakeSnapshot, LocalFilesWithSpacesInTheirNames) {
  Rig rig;
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("quarn-snapshot-" + std::to_string(::getpid()));
  fs::create_directories(dir / "my site");
  const fs::path file = dir / "my site" / "index page.html";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any snapshot reads it.
  std::ofstream(file) << "<title>Local</title>héllo";
  const std::string path = file.string();
  std::string encoded;
  // Encodes just the spaces, so that the same path exists in an encoded and a raw form.
  for (char ch : path) encoded += ch == ' ' ? std::string("%20") : std::string(1, ch);
  // 20 bytes of title markup and 6 for "héllo", whose é takes two, make 26. The path is shown
  // decoded.
  const std::string expected = "[成功] 页面已成功加载\n\n文件路径: " + path +
                               "\n内容长度: 26 bytes\n\n--- HTML 快照 ---\n<title>Local</title>héllo";
  // Four spellings of one file: encoded, with raw spaces, with localhost as the host, and with a
  // fragment that must not become part of the file name.
  for (const auto& url : {"file://" + encoded, "file://" + path, "file://localhost" + encoded, "file://" + encoded + "#top"}) {
    auto r = rig.run(take_snapshot(rig.runtime(), url));
    ASSERT_TRUE(r) << url << ": " << r.error().message;
    EXPECT_EQ(*r, expected) << url;
  }
  // These two bytes are not valid UTF-8. A local file like this is an error, not text with
  // replacement characters.
  std::ofstream(dir / "binary.html", std::ios::binary) << "\xFF\xFE";
  auto binary = rig.run(take_snapshot(rig.runtime(), "file://" + (dir / "binary.html").string()));
  ASSERT_FALSE(binary);
  EXPECT_TRUE(binary.error().message.starts_with("[错误] 无法读取文件: ")) << binary.error().message;
  // No path, a missing file, and a host other than localhost. The last must fail instead of being
  // read from the local disk with the host ignored.
  for (const std::string& url : {std::string("file://"), "file://" + (dir / "absent.html").string(),
                                std::string("file://remote.example/etc/passwd")}) {
    auto r = rig.run(take_snapshot(rig.runtime(), url));
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().message.starts_with("[错误] 无法读取文件: ")) << r.error().message;
  }
  fs::remove_all(dir);
}

TEST(PageText, CharsetLabels) {
  // The label comes back as written, without a change of case. The lines below add that quotes are
  // removed, that the parameter name matches in any case with spaces around the equals sign, and
  // that a missing charset gives an empty label.
  EXPECT_EQ(charset_of("text/html; charset=ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(charset_of("text/html;charset=\"utf-8\";x=y"), "utf-8");
  EXPECT_EQ(charset_of("text/html; x=y; Charset = latin1"), "latin1");
  EXPECT_EQ(charset_of("text/html"), "");
  // An unknown label falls back to UTF-8, where a lone 0xE9 is incomplete and turns into U+FFFD.
  EXPECT_EQ(decode_text("caf\xE9", "no-such-charset"), "caf\xEF\xBF\xBD");
  // The s suffix keeps the embedded zero bytes, at which a plain literal would end. The first two
  // bytes are the UTF-16 little-endian byte order mark, and the other four are the letters h and
  // i.
  EXPECT_EQ(decode_text("\xFF\xFEh\0i\0"s, "", true), "hi");
  // The byte order mark wins over the label: the text is read as UTF-8 and the mark is removed,
  // where latin1 would have turned it into three characters.
  EXPECT_EQ(decode_text("\xEF\xBB\xBFok", "latin1", true), "ok");
}

}  // namespace
}  // namespace quarn::servers

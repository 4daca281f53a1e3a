/*
 * Pins the updater's rules by their exact messages: addresses, versions, the manifest, download,
 * verification, trust results and launch errors. Inputs mostly sit in tables, where an empty
 * expected text means success and otherwise shows which rule must answer first. ManifestJSON
 * supplies a valid manifest that cases spoil one member at a time. HttpFixture gives fetches a
 * temporary folder and a client over ScriptTransport, which plays queued replies and counts the
 * body bytes read. VerifyTest builds on it with a real file, a manifest matching that file and a
 * FakeVerifier in place of the system's signature check.
 */
#include "internal/winupdate/winupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/winupdate/trust_internal.h"

namespace numir::winupdate {
namespace winupdate_test {

using base::testing::ErrIs;
using base::testing::IsOk;

// Builds on UpdateHost() so that the addresses follow the build's setting; the path is pasted in
// as given, with escapes and bad bytes untouched.
std::string Url(std::string_view path) { return "https://" + std::string(UpdateHost()) + std::string(path); }

// Success becomes "", so a table can hold passing and refused cases in one column and a failed
// comparison prints the real message.
std::string Msg(const base::Status& st) { return st ? "" : st.error().message(); }
template <class T>
std::string Msg(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(Address, RulesInOrder) {
  // The row with NUMIR.APP spells the host out to show that case is ignored, so it passes only
  // while UpdateHost() is that same name in some casing.
  const std::string h(UpdateHost());
  struct Case {
    std::string address;
    std::string want;  // "" passes
  } cases[] = {
      {Url("/download/windows/NUMIR-2.1.0.exe"), ""},
      {"https://" + h + ":443/download/windows/a.exe", ""},
      {"HTTPS://" + std::string("NUMIR.APP") + "/download/windows/a.exe", ""},
      {Url("/download/windows/.exe"), ""},
      {Url("/download/windows/a_b-c.1/x.exe"), ""},
      {"https://" + h + ":/download/windows/a.exe", ""},
      {"http://" + h + "/download/windows/a.exe", "address \"http://" + h + "/download/windows/a.exe\" is not https"},
      {"https:opaque/x.exe", "address \"https:opaque/x.exe\" carries credentials or an opaque part"},
      {"https://u:p@" + h + "/download/windows/a.exe", "address \"https://u:p@" + h + "/download/windows/a.exe\" carries credentials or an opaque part"},
      {"https://@" + h + "/download/windows/a.exe", "address \"https://@" + h + "/download/windows/a.exe\" carries credentials or an opaque part"},
      {Url("/download/windows/a.exe?"), "address \"" + Url("/download/windows/a.exe?") + "\" has a query or fragment"},
      {Url("/download/windows/a.exe?x=1"), "address \"" + Url("/download/windows/a.exe?x=1") + "\" has a query or fragment"},
      {Url("/download/windows/a.exe#f"), "address \"" + Url("/download/windows/a.exe#f") + "\" has a query or fragment"},
      {"https://" + h + ":8443/download/windows/a.exe", "address \"https://" + h + ":8443/download/windows/a.exe\" uses port 8443"},
      {"https://127.0.0.1/download/windows/a.exe", "address \"https://127.0.0.1/download/windows/a.exe\" is an IP literal"},
      {"https://[::1]/download/windows/a.exe", "address \"https://[::1]/download/windows/a.exe\" is an IP literal"},
      {"https://evil.example/download/windows/a.exe", "host \"evil.example\" is not in the allowed list"},
      {"https://" + h + "./download/windows/a.exe", "host \"" + h + ".\" is not in the allowed list"},
      {"https://xn--e1afmkfd." + h + "/download/windows/a.exe", "host \"xn--e1afmkfd." + h + "\" is not in the allowed list"},
      {Url("/download/linux/a.exe"), "path \"/download/linux/a.exe\" is not a .exe under /download/windows/"},
      {Url("/download/windows/a.msi"), "path \"/download/windows/a.msi\" is not a .exe under /download/windows/"},
      {Url("/download/windows/a/../x.exe"), "path \"/download/windows/a/../x.exe\" has a segment \"..\" that is not a plain name"},
      {Url("/download/windows/%2e%2e/x.exe"), "path \"/download/windows/../x.exe\" has a segment \"..\" that is not a plain name"},
      {Url("/download/windows//x.exe"), "path \"/download/windows//x.exe\" has a segment \"\" that is not a plain name"},
      {Url("/download/windows/a%20b.exe"), "path \"/download/windows/a b.exe\" has a segment \"a b.exe\" that is not a plain name"},
      {Url("/download/windows/a%00.exe"), "path \"/download/windows/a\\x00.exe\" has a segment \"a\\x00.exe\" that is not a plain name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Msg(CheckURL(c.address)), c.want) << c.address;
  }
}

// These addresses fail in the parser, before the policy has parts to look at: backslashes after
// the host, a broken percent escape, a control byte and a missing scheme.
TEST(Address, UnparsableAndHostBytes) {
  const std::string h(UpdateHost());
  for (std::string bad : {"https://" + h + "\\download\\windows\\a.exe", Url("/download/windows/a%zz.exe"),
                          Url("/download/windows/a\x01.exe"), std::string("://x")}) {
    std::string msg = Msg(CheckURL(bad));
    // Just the start is compared, because the parser's own reason follows it. Quote keeps the
    // control byte readable in the message.
    EXPECT_TRUE(msg.starts_with("address " + base::Quote(bad) + " does not parse: ")) << msg;
  }
  // Manifest addresses obey the same folder rule with another ending, so an installer address that
  // CheckURL accepts is refused here.
  EXPECT_THAT(checkManifestURL(Url("/download/windows/latest.json")), IsOk());
  EXPECT_EQ(Msg(checkManifestURL(Url("/download/windows/a.exe"))),
            "path \"/download/windows/a.exe\" is not a .json under /download/windows/");
}

TEST(Address, ManifestURLForChannel) {
  // No channel means the manifest directly in the download folder; a named channel adds one folder
  // level.
  EXPECT_EQ(manifestURLFor(""), Url("/download/windows/latest.json"));
  EXPECT_EQ(manifestURLFor("beta_2-x.y"), Url("/download/windows/beta_2-x.y/latest.json"));
  // A channel must be usable as a single plain path segment. Anything else gives an empty string
  // instead of an error, so a caller has to test for it.
  for (std::string_view bad : {".", "..", "a/b", "a b", "ä"}) EXPECT_EQ(manifestURLFor(bad), "") << bad;
}

TEST(Versions, ParseAndCompare) {
  auto p = Version{"2.1.0-beta.1"}.parse();
  ASSERT_THAT(p, IsOk());
  // The text after the dash is split at dots, and the parts stay strings, "1" included.
  EXPECT_EQ(p->Pre, (std::vector<std::string>{"beta", "1"}));
  EXPECT_EQ(Version{"2.1.0.7"}.parse()->Build, 7u);
  struct Bad {
    std::string v, want;
  } bad[] = {
      {"2.1", "version \"2.1\" is not major.minor.patch[.build]"},
      {"2.1.0.0.0", "version \"2.1.0.0.0\" is not major.minor.patch[.build]"},
      {"2.1.0-", "version \"2.1.0-\" has a malformed pre-release \"\""},
      {"2.1.0-rc..1", "version \"2.1.0-rc..1\" has a malformed pre-release \"rc..1\""},
      {"2.x.0", "version \"2.x.0\": part \"x\" is not a number"},
      {"2.1234567890.0", "version \"2.1234567890.0\": part \"1234567890\" is not a number"},
      {"+2.1.0", "version \"+2.1.0\": part \"+2\" is not a number"},
  };
  // The part 1234567890 would fit a uint32_t, whose maximum is 4294967295, so the accepted length
  // is tighter than the field. A sign is refused too, as +2 shows.
  for (const Bad& b : bad) EXPECT_EQ(Msg(Version{b.v}.parse()), b.want) << b.v;

  // The pairs cover the ordering of pre-releases: a release ranks above its own candidates,
  // numeric parts compare as numbers (rc.2 is below rc.10, which text order would reverse), a
  // longer list wins when the rest is equal, and a numeric part ranks below a word.
  struct Cmp {
    std::string a, b;
    int want;
  } cmps[] = {
      {"2.1.0", "2.1.0-rc.1", 1},       {"2.1.0-rc.2", "2.1.0-rc.10", -1}, {"2.1.0-rc.1", "2.1.0-rc.1.1", -1},
      {"2.1.0.1", "2.1.0", 1},          {"2.1.0", "2.1.0.0", 0},           {"2.0.9", "2.1.0", -1},
      {"2.1.0-1", "2.1.0-alpha", -1},   {"2.1.0-beta", "2.1.0-alpha", 1},  {"10.0.0", "9.9.9", 1},
  };
  for (const Cmp& c : cmps) {
    auto got = Version{c.a}.Compare(Version{c.b});
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, which catches a rule applied to one side alone; for
    // equal versions -0 is still 0.
    EXPECT_EQ(*Version{c.b}.Compare(Version{c.a}), -c.want) << c.b << " vs " << c.a;
  }
  // Dev() ignores case and does not need a version that parses: "unsigned" has no numbers at all
  // and still counts as a developer build.
  EXPECT_TRUE(Version{"2.1.0-Dev"}.Dev());
  EXPECT_TRUE(Version{"unsigned"}.Dev());
  EXPECT_FALSE(Version{"2.1.0-rc.1"}.Dev());
}

// A manifest that passes every rule, as JSON members in order.
std::string ManifestJSON(std::string_view extra = "", std::string_view replace_key = "",
                         std::string_view replace_value = "") {
  // Values are raw JSON text, so a replacement string must bring its own quotes, and a wrong type
  // can be put in just as easily. A replace_key that matches no member changes nothing.
  std::vector<std::pair<std::string, std::string>> members = {
      {"schema", "1"},
      {"version", "\"2.1.0\""},
      {"build", "20100"},
      {"minSupportedBuild", "20000"},
      {"url", base::Quote(Url("/download/windows/NUMIR-2.1.0.exe"))},
      {"sha256", "\"" + std::string(64, 'a') + "\""},
      {"size", "1024"},
      {"publisher", base::Quote(ExpectedPublisher())},
      {"notes", "{\"en\":\"fixes\",\"ru\":\"исправления\"}"},
  };
  std::string out = "{";
  for (auto& [k, v] : members) {
    // The opening brace makes the size 1, so the first member gets no comma before it.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + (k == replace_key ? std::string(replace_value) : v);
  }
  // The extra text goes straight after the last member and therefore has to start with its own
  // comma.
  out += std::string(extra) + "}";
  return out;
}

TEST(Manifest, ChecksInOrder) {
  // A member the manifest does not know is skipped without an error, so a server can add fields
  // and clients of this version still read the document.
  auto ok = ParseManifest(ManifestJSON(",\"publishedAt\":\"x\",\"unknown\":[1]"));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->Build, 20100);
  EXPECT_EQ(ok->Notes.at("ru"), "исправления");

  const std::string pub(ExpectedPublisher());
  struct Case {
    // The value replaces one member of a valid manifest. The bounds are tried on both sides:
    // minSupportedBuild may equal the build (20100) but not pass it (20101), and size 67108865 is
    // one byte over kMaxInstaller.
    std::string key, value, want;
  } cases[] = {
      {"schema", "2", "latest.json refused: schema 2 is not 1"},
      {"version", "\"\"", "latest.json refused: version is empty"},
      {"build", "0", "latest.json refused: build 0 is not positive"},
      {"minSupportedBuild", "20100", ""},
      {"minSupportedBuild", "20101", "latest.json refused: minSupportedBuild 20101 is outside 0..20100"},
      {"minSupportedBuild", "-1", "latest.json refused: minSupportedBuild -1 is outside 0..20100"},
      {"sha256", "\"" + std::string(64, 'A') + "\"", "latest.json refused: sha256 is not 64 lowercase hex characters"},
      {"sha256", "\"" + std::string(63, 'a') + "\"", "latest.json refused: sha256 is not 64 lowercase hex characters"},
      {"size", "0", "latest.json refused: size 0 is outside 1..67108864"},
      {"size", "67108865", "latest.json refused: size 67108865 is outside 1..67108864"},
      {"publisher", "\"Other\"", "latest.json refused: publisher \"Other\" is not " + base::Quote(pub)},
      {"version", "\"2.1.0-dev\"", "latest.json refused: version \"2.1.0-dev\" is a developer build"},
      {"version", "\"2.1\"", "latest.json refused: version \"2.1\" is not major.minor.patch[.build]"},
      {"url", "\"http://x/y.exe\"", "latest.json refused: address \"http://x/y.exe\" is not https"},
  };
  for (const Case& c : cases) {
    auto got = ParseManifest(ManifestJSON("", c.key, c.value));
    // The last row's address breaks the host rule as well, but the scheme is checked first; the
    // address error is wrapped in the same "refused" text as the manifest's own rules.
    EXPECT_EQ(Msg(got), c.want) << c.key << "=" << c.value;
  }
}

TEST(Manifest, TypesCaseAndSize) {
  // A number in quotes, a fraction, 2^63 and other wrong types make the document invalid.
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"build", "\"10\""}, {"size", "10.5"}, {"size", "9223372036854775808"}, {"schema", "true"},
           {"notes", "[\"x\"]"}}) {
    // A wrong type fails while decoding, before any manifest rule runs, so the message differs
    // from the "refused" ones above.
    std::string msg = Msg(ParseManifest(ManifestJSON("", key, value)));
    EXPECT_TRUE(msg.starts_with("latest.json is not valid JSON: ")) << key << "=" << value << ": " << msg;
  }
  // Keys match without case; an exact match wins over a folded one wherever it stands.
  auto folded = ParseManifest(ManifestJSON(",\"BUILD\":20200"));
  ASSERT_THAT(folded, IsOk());
  // BUILD stands after build in this document, and its 20200 is the value that must come out, not
  // 20100.
  EXPECT_EQ(folded->Build, 20200);
  std::string doc = ManifestJSON();
  // Position 1 is just behind the opening brace, so Build comes first here and the later build,
  // 20100, is what must remain.
  doc.insert(1, "\"Build\":30000,");
  auto exact = ParseManifest(doc);
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->Build, 20100);

  std::string body = ManifestJSON();
  // Trailing spaces are legal JSON, so padding reaches exactly 65536 bytes without changing the
  // content. One more space must fail on size alone.
  std::string at_limit = body + std::string(static_cast<size_t>(kMaxManifest) - body.size(), ' ');
  EXPECT_THAT(ParseManifest(at_limit), IsOk());
  EXPECT_EQ(Msg(ParseManifest(at_limit + " ")), "latest.json is 65537 bytes, more than 65536");
  // A zero byte after the closing brace is not white space, so it counts as trailing data and
  // spoils the document.
  EXPECT_TRUE(Msg(ParseManifest(ManifestJSON() + std::string(1, '\0'))).starts_with("latest.json is not valid JSON: "));
}

// ---- HTTP ----

struct Reply {
  // The defaults make an empty 200 answer, which Redirect then turns into a 302.
  explicit Reply(int c = 200, std::string b = "") : code(c), body(std::move(b)) {}
  int code;
  std::string body;
  base::http::Header header;
};

// Answers requests from a script and records them; bodies stream so reads are counted.
class ScriptTransport : public base::http::RoundTripper {
 public:
  // Used from the front, one per request. Tests assign a new list for each fetch, which also drops
  // anything left over.
  std::deque<Reply> replies;
  // Grows for the life of the transport and is not cleared between fetches, so counts must be
  // checked before the next fetch in the same test.
  std::vector<base::http::Request> seen;
  // Sums what all streams handed out, so it measures how much the code under test really read, not
  // how long the body was. Tests with several fetches reset it.
  int64_t body_read = 0;

  base::Result<base::http::Response> RoundTrip(const base::http::Request& req) override {
    seen.push_back(req);
    // One request more than scripted gives an error instead of a crash, and this text then shows
    // up in the failed comparison.
    if (replies.empty()) return base::Fail(base::NewError("script ran out"));
    Reply r = std::move(replies.front());
    replies.pop_front();
    base::http::Response resp;
    resp.status_code = r.code;
    // 200 and 404 have their own text; every other code gets "Found", which suits the 302 used
    // here.
    resp.status = std::to_string(r.code) + (r.code == 200 ? " OK" : r.code == 404 ? " Not Found" : " Found");
    resp.header = r.header;
    struct Stream : base::http::Body {
      std::string data;
      size_t off = 0;
      // Points into the transport, which therefore has to outlive the response; the fixture holds
      // it for the whole test.
      int64_t* counter = nullptr;
      base::Result<size_t> Read(std::span<uint8_t> buf) override {
        // Once the data is used up this gives 0, which the reader takes as the end of the body.
        size_t n = std::min(buf.size(), data.size() - off);
        std::copy_n(data.data() + off, n, buf.data());
        off += n;
        *counter += static_cast<int64_t>(n);
        return n;
      }
      base::Status Close() override { return base::Ok(); }
    };
    auto s = std::make_shared<Stream>();
    s->data = std::move(r.body);
    s->counter = &body_read;
    // With a stream set, the client has to read piece by piece, so stopping early can be seen in
    // body_read.
    resp.stream = s;
    return resp;
  }
};

// The location is sent as given and may be a bare path, which the client has to resolve against
// the address it just asked.
Reply Redirect(std::string location) {
  Reply r;
  r.code = 302;
  r.header.Set("Location", std::move(location));
  return r;
}

struct HttpFixture : ::testing::Test {
  std::shared_ptr<ScriptTransport> transport = std::make_shared<ScriptTransport>();
  // Members are built in the order they are declared, so transport must stay above client, which
  // copies the pointer.
  Client client{transport, {}};
  std::string dir;
  void SetUp() override {
    auto d = base::MkdirTemp("", "winupdate-*");
    ASSERT_THAT(d, IsOk());
    dir = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir); }
  // A folder that cannot be read gives an empty list, so "no files" also holds when the folder was
  // never created.
  std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> out;
    if (auto entries = base::ReadDir(folder)) {
      for (auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
};

using Fetch = HttpFixture;

TEST_F(Fetch, RedirectsAreCheckedAndCapped) {
  const std::string manifest = Url("/download/windows/latest.json");
  // Two hops are the most allowed (kMaxRedirects), and the second gives a path without a host.
  transport->replies = {Redirect(Url("/download/windows/a/latest.json")), Redirect("/download/windows/b/latest.json"),
                        Reply{200, ManifestJSON()}};
  auto m = FetchManifest(base::Background(), &client, manifest);
  ASSERT_THAT(m, IsOk());
  // Two redirects and the final answer make three requests.
  ASSERT_EQ(transport->seen.size(), 3u);
  EXPECT_EQ(transport->seen[2].url->path, "/download/windows/b/latest.json");
  for (auto& req : transport->seen) {
    // The whole header map is compared, so a header added on the way, for example a referrer on a
    // redirect, would fail the test.
    EXPECT_EQ(req.header.All(), (std::map<std::string, std::vector<std::string>>{{"User-Agent", {"NUMIR-Windows-Update"}}}));
  }

  // The third redirect is one over the limit. Its target is a valid address, so the count is what
  // stops the fetch.
  transport->replies = {Redirect(Url("/download/windows/a/latest.json")), Redirect(Url("/download/windows/b/latest.json")),
                        Redirect(Url("/download/windows/c/latest.json"))};
  EXPECT_EQ(Msg(FetchManifest(base::Background(), &client, manifest)), "too many redirects");

  transport->replies = {Redirect("https://evil.example/download/windows/latest.json")};
  EXPECT_EQ(Msg(FetchManifest(base::Background(), &client, manifest)),
            "redirect refused: host \"evil.example\" is not in the allowed list");
  transport->replies = {Redirect(Url("/download/windows/%2e%2e/latest.json"))};
  EXPECT_EQ(Msg(FetchManifest(base::Background(), &client, manifest)),
            "redirect refused: path \"/download/windows/../latest.json\" has a segment \"..\" that is not a plain name");

  transport->replies = {Reply{404, "gone"}};
  EXPECT_EQ(Msg(FetchManifest(base::Background(), &client, manifest)), std::string(UpdateHost()) + " answered 404 Not Found");
  // No reply is queued here: the address has to be refused before a request goes out, or the
  // script's own error would appear instead.
  EXPECT_EQ(Msg(FetchManifest(base::Background(), &client, Url("/download/windows/a.exe"))),
            "path \"/download/windows/a.exe\" is not a .json under /download/windows/");
}

TEST_F(Fetch, ReadsAtMostOneByteOverTheLimit) {
  transport->replies = {Reply{200, std::string(1 << 20, ' ')}};
  EXPECT_EQ(Msg(FetchManifest(base::Background(), &client, Url("/download/windows/latest.json"))),
            "latest.json is 65537 bytes, more than 65536");
  // The body is 1048576 bytes long, but 65537 are enough to know it is too big. That is also why
  // the message says 65537 and not the real length.
  EXPECT_EQ(transport->body_read, kMaxManifest + 1);
}

using DownloadTest = HttpFixture;

TEST_F(DownloadTest, NamedByDigestAndTwiceTheSame) {
  const std::string body = "MZ installer bytes";
  auto digest = base::Sha256(body);
  const std::string want = base::Join(dir, "upd/" + base::HexEncode(std::span<const uint8_t>(digest)) + ".exe");
  transport->replies = {Reply{200, body}, Reply{200, body}};
  const std::string folder = base::Join(dir, "upd");
  // The announced size equals the 18 bytes of the body, so the limit is met exactly. The folder
  // does not exist yet, and Download has to create it.
  auto first = Download(base::Background(), &client, Url("/download/windows/a.exe"), folder, 18);
  ASSERT_THAT(first, IsOk());
  // Both paths are cleaned first because the separators may differ between systems.
  EXPECT_EQ(base::Clean(*first), base::Clean(want));
  EXPECT_EQ(*base::ReadFile(*first), body);
  // An announced size of 0 does not limit the body to nothing: the same 18 bytes are accepted.
  auto second = Download(base::Background(), &client, Url("/download/windows/a.exe"), folder, 0);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, *first);
  // A single file shows that the second download reused the name and that no part file stayed
  // behind.
  EXPECT_EQ(Files(folder).size(), 1u);

  // The final name cannot be replaced (another process holds it open): the file already
  // there is used and the part file goes.
  const base::Error held = base::NewError("held by another process");
  // An empty Error lets the operation go ahead, so renames fail while writing and reading work
  // normally.
  base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view) { return op == "rename" ? held : base::Error(); });
  // The second body has another digest and so another final name, under which no file exists to
  // fall back on.
  transport->replies = {Reply{200, body}, Reply{200, "other bytes"}};
  auto third = Download(base::Background(), &client, Url("/download/windows/a.exe"), folder, 0);
  // With no file of the final name, the rename's error is the answer.
  auto fourth = Download(base::Background(), &client, Url("/download/windows/a.exe"), folder, 0);
  // Taken out before the assertions, since a failing ASSERT leaves the test at once and the hook,
  // which refers to a local variable, would stay set.
  base::SetOSFaultHookForTesting({});
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(*third, *first);
  EXPECT_THAT(fourth, ErrIs(held));
  EXPECT_EQ(Files(folder).size(), 1u);
}

TEST_F(DownloadTest, FailuresLeaveNoPartFile) {
  const std::string folder = base::Join(dir, "upd");
  Reply announced{200, "x"};
  // The header claims 11 bytes while the body has one, so the refusal can come from the header
  // alone.
  announced.header.Set("Content-Length", "11");
  struct Case {
    std::string name;
    Reply reply;
    int64_t size;
    std::string want;
    int64_t read;  // body bytes read, -1 unchecked
  } cases[] = {
      {"more than announced", Reply{200, std::string(5000, 'x')}, 10, "server sent more than 10 bytes", 11},
      {"announced above limit", announced, 10, "server announces 11 bytes, more than 10", 0},
      {"not found", Reply{404, ""}, 10, std::string(UpdateHost()) + " answered 404 Not Found", 0},
  };
  for (Case& c : cases) {
    transport->replies = {c.reply};
    transport->body_read = 0;
    EXPECT_EQ(Msg(Download(base::Background(), &client, Url("/download/windows/a.exe"), folder, c.size)), c.want)
        << c.name;
    // For the 5000-byte body with 10 announced, reading stops at 11, the first byte that proves
    // the excess. The other two answers are refused with the body untouched.
    EXPECT_EQ(transport->body_read, c.read) << c.name;
    EXPECT_EQ(Files(folder), std::vector<std::string>{}) << c.name;
  }
  // A disk that refuses the write midway: the part file goes too.
  transport->replies = {Reply{200, std::string(100, 'x')}};
  base::SetOSFaultHookForTesting([](std::string_view op, std::string_view) {
    // The fault reports 0 of 10 bytes written, as a full disk might.
    return op == "write" ? base::ShortWriteError(10, 0) : base::Error();
  });
  std::string msg = Msg(Download(base::Background(), &client, Url("/download/windows/a.exe"), folder, 100));
  base::SetOSFaultHookForTesting({});
  EXPECT_TRUE(msg.starts_with("downloading: ")) << msg;
  EXPECT_EQ(Files(folder), std::vector<std::string>{});
  EXPECT_EQ(Msg(Download(base::Background(), &client, "https://evil.example/download/windows/a.exe", folder, 1)),
            "host \"evil.example\" is not in the allowed list");
}

// ---- verification ----

class FakeVerifier : public SignatureVerifier {
 public:
  // The defaults pass each signature check and fit the manifest from ManifestJSON, so a case
  // spoils one value and leaves the rest good.
  base::Result<Signer> signer = Signer{std::string(ExpectedPublisher()), true, true};
  base::Result<std::string> version = std::string("2.1.0");
  base::Result<Signer> CheckSignature(std::string_view) override { return signer; }
  base::Result<std::string> FileVersion(std::string_view) override { return version; }
};

struct VerifyTest : HttpFixture {
  std::string path, link;
  // A file of the given size, sparse where the system allows.
  std::string Sized(const std::string& name, int64_t size) {
    std::string p = base::Join(dir, name);
    auto f = base::OpenFile(p, base::kOpenWrite | base::kOpenCreate | base::kOpenTruncate, 0600);
    EXPECT_THAT(f, IsOk());
    if (size > 0) {
      // Writing one byte at size - 1 sets the length without filling the file: for kMaxInstaller +
      // 1 it seeks to 67108864 and ends with 67108865 bytes. Size 0 skips this and leaves an empty
      // file.
      EXPECT_THAT(f->Seek(size - 1), IsOk());
      EXPECT_THAT(f->Write(std::string_view("x")), IsOk());
    }
    EXPECT_THAT(f->Close(), IsOk());
    return p;
  }
  Manifest m;
  void SetUp() override {
    // Runs first because the paths below are built from the folder it creates.
    HttpFixture::SetUp();
    path = base::Join(dir, "setup.exe");
    const std::string bytes = "MZ signed installer";
    ASSERT_THAT(base::WriteFile(path, bytes, 0600), IsOk());
    link = base::Join(dir, "link.exe");
#ifndef _WIN32
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
#else
    link = dir;  // links need privileges there; the folder stands in
#endif
    auto hashed = hashFile(path);
    ASSERT_THAT(hashed, IsOk());
    m = *ParseManifest(ManifestJSON());
    // The sample manifest carries a made-up digest and size 1024; both are replaced by those of
    // the real 19-byte file so that it verifies.
    m.SHA256 = hashed->Hex;
    m.Size = hashed->Bytes;
  }
};

TEST_F(VerifyTest, RowsInOrder) {
  FakeVerifier good;
  // The untouched setup has to pass; otherwise a refusal below could come from something other
  // than its change.
  EXPECT_THAT(Verify(path, "2.0.8", &good, m), IsOk());
  const std::string pub = base::Quote(ExpectedPublisher());
  struct Case {
    std::string name;
    // Spoils one input of the passing setup. A null function stands for the case without a
    // verifier.
    std::function<void(std::string& running, FakeVerifier& v, Manifest& m, std::string& p)> change;
    // The rows also show precedence: big.exe breaks both the cap and the manifest's size and must
    // report the cap. Version 2.1.1 is newer than the running 2.0.8, so it gets past that check
    // and fails against the manifest's 2.1.0.
    std::string step, want;
  } cases[] = {
      {"dev running", [](auto& r, auto&, auto&, auto&) { r = "2.0.8-dev"; }, "running-build",
       "the running NUMIR \"2.0.8-dev\" is a developer build, and developer builds are never updated"},
      {"unknown running", [](auto& r, auto&, auto&, auto&) { r = "2.0"; }, "running-build",
       "the running version is unknown: version \"2.0\" is not major.minor.patch[.build]"},
      {"url", [](auto&, auto&, auto& mm, auto&) { mm.URL = "https://x.example/download/windows/a.exe"; }, "url",
       "host \"x.example\" is not in the allowed list"},
      {"folder", [this](auto&, auto&, auto&, auto& p) { p = dir; }, "size", dir + " is not a regular file"},
      {"link", [this](auto&, auto&, auto&, auto& p) { p = link; }, "size", link + " is not a regular file"},
      {"size", [](auto&, auto&, auto& mm, auto&) { mm.Size = 3; }, "size", "file is 19 bytes, latest.json says 3"},
      {"empty", [this](auto&, auto&, auto&, auto& p) { p = Sized("empty.exe", 0); }, "size",
       "file is 0 bytes, latest.json says 19"},
      {"over the cap", [this](auto&, auto&, auto&, auto& p) { p = Sized("big.exe", kMaxInstaller + 1); }, "size",
       "file is 67108865 bytes, more than 67108864"},
      {"digest", [](auto&, auto&, auto& mm, auto&) { mm.SHA256 = std::string(64, '0'); }, "sha256",
       "file hashes to " + m.SHA256 + " (19 bytes), latest.json says " + std::string(64, '0') + " (19 bytes)"},
      {"no verifier", nullptr, "signature", "no signature verifier on this platform"},
      {"unsigned", [](auto&, auto& v, auto&, auto&) { v.signer = base::Fail(base::Errorf("%w (0x800B0100)", ErrNotSigned)); },
       "signature", "file is not signed (0x800B0100)"},
      {"publisher", [](auto&, auto& v, auto&, auto&) { v.signer->Organization = "Other"; }, "publisher",
       "signed by \"Other\", not " + pub},
      {"timestamp", [](auto&, auto& v, auto&, auto&) { v.signer->Timestamped = false; }, "timestamp",
       "the signature has no timestamp"},
      {"no resource", [](auto&, auto& v, auto&, auto&) { v.version = base::Fail(base::NewError("no version resource: x")); },
       "version", "reading the version resource: no version resource: x"},
      {"dev file", [](auto&, auto& v, auto&, auto&) { v.version = std::string("2.1.0-dev"); }, "version",
       "the file is developer build \"2.1.0-dev\""},
      {"bad file version", [](auto&, auto& v, auto&, auto&) { v.version = std::string("2.1"); }, "version",
       "version \"2.1\" is not major.minor.patch[.build]"},
      {"not newer", [](auto& r, auto&, auto&, auto&) { r = "2.1.0"; }, "version",
       "the file is version 2.1.0, not newer than the running 2.1.0"},
      {"manifest differs", [](auto&, auto& v, auto&, auto&) { v.version = std::string("2.1.1"); }, "version",
       "the file is version 2.1.1, latest.json says 2.1.0"},
  };
  for (const Case& c : cases) {
    std::string running = "2.0.8", p = path;
    FakeVerifier v;
    // A fresh copy for each row keeps one row's change out of the next.
    Manifest mm = m;
    if (c.change) c.change(running, v, mm, p);
    auto st = Verify(p, running, c.change ? &v : nullptr, mm);
    ASSERT_FALSE(st) << c.name;
    const Error* e = base::As<Error>(st.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Step, c.step) << c.name;
    EXPECT_EQ(st.error().message(), "update refused at " + c.step + ": " + c.want) << c.name;
    // Unwrapping once takes off the step and leaves the bare cause.
    EXPECT_EQ(st.error().Unwrap().message(), c.want) << c.name;
  }
  FakeVerifier unsigned_v;
  unsigned_v.signer = base::Fail(base::Errorf("%w (0x800B0100)", ErrNotSigned));
  // The sentinel must still be found under two layers, the text with the code and the refusal
  // around it, because callers tell an unsigned file apart this way.
  EXPECT_THAT(Verify(path, "2.0.8", &unsigned_v, m), ErrIs(ErrNotSigned));
}

TEST(Hash, CapsAtTheLimit) {
  auto counting = [](int64_t total) {
    // Produces the bytes on the fly, so 64 MiB need no buffer of that size. pos lives in the
    // lambda, which is why it is mutable, and each call of counting starts again at 0.
    return [total, pos = int64_t{0}](std::span<uint8_t> buf) mutable -> base::Result<size_t> {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), total - pos));
      std::fill_n(buf.data(), n, uint8_t{'a'});
      pos += static_cast<int64_t>(n);
      return n;
    };
  };
  auto at = hashReader(counting(kMaxInstaller));
  ASSERT_THAT(at, IsOk());
  EXPECT_EQ(at->Bytes, kMaxInstaller);
  // Exactly the limit passes and one byte more fails, so a read past the limit is needed to tell
  // them apart.
  EXPECT_EQ(Msg(hashReader(counting(kMaxInstaller + 1))), "file is more than 67108864 bytes");
  auto empty = hashReader(counting(0));
  ASSERT_THAT(empty, IsOk());
  // Hashing nothing is not an error; it gives the SHA-256 of empty input. An empty file is turned
  // away by Verify's size check instead.
  EXPECT_EQ(empty->Hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const base::Error boom = base::NewError("boom");
  EXPECT_THAT(hashReader([&](std::span<uint8_t>) -> base::Result<size_t> { return base::Fail(boom); }), ErrIs(boom));
}

TEST(Trust, RetriesWithoutRevocationOnlyWhenItCannotBeChecked) {
  struct Case {
    bool cache_only;
    std::vector<uint32_t> results;  // of the calls in turn
    // The revoke and flags arguments each call must receive. Cache-only adds 0x1000 to the flags
    // of both the first call and the retry.
    std::vector<std::pair<uint32_t, uint32_t>> want_calls;
    // A retry that succeeds still reports "unchecked", so the caller learns that revocation was
    // not covered. If the retry fails, its own code is reported: 0x800B0109, not the first
    // 0x800B010E. A revoked certificate is final and gets no second call.
    std::string want;  // "checked", "unchecked" or the error
  } cases[] = {
      {false, {0}, {{1, 0x2080}}, "checked"},
      {true, {0}, {{1, 0x3080}}, "checked"},
      {false, {0x80092012, 0}, {{1, 0x2080}, {0, 0x2010}}, "unchecked"},
      {true, {0x80092013, 0}, {{1, 0x3080}, {0, 0x3010}}, "unchecked"},
      {false, {0x800B010E, 0x800B0109}, {{1, 0x2080}, {0, 0x2010}},
       "the signing certificate does not lead to a root this computer trusts (0x800B0109)"},
      {false, {0x800B010C}, {{1, 0x2080}}, "the signing certificate has been revoked (0x800B010C)"},
      {false, {0x800B0100}, {{1, 0x2080}}, "file is not signed (0x800B0100)"},
      {false, {0xFFFFFFFF}, {{1, 0x2080}}, "Windows did not accept the signature (0xFFFFFFFF)"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    auto got = runTrust(c.cache_only, [&](uint32_t revoke, uint32_t flags) {
      calls.emplace_back(revoke, flags);
      // The call is recorded first, so size() - 1 is its own index. at() throws if runTrust calls
      // more often than the row allows.
      return c.results.at(calls.size() - 1);
    });
    EXPECT_EQ(calls, c.want_calls) << c.want;
    EXPECT_EQ(got ? (*got ? "checked" : "unchecked") : got.error().message(), c.want);
  }
  EXPECT_EQ(trustError(0x800B0003).message(),
            "file is not signed: it is not a Windows program that can carry a signature (0x800B0003)");
  // Two codes, 0x800B0100 and 0x800B0003, lead to ErrNotSigned with different wording; a changed
  // file has a signature and must not match it.
  EXPECT_TRUE(base::Is(trustError(0x800B0003), ErrNotSigned));
  EXPECT_FALSE(base::Is(trustError(0x80096010), ErrNotSigned));
  EXPECT_EQ(trustError(0x80096010).message(), "the file was changed after it was signed (0x80096010)");
}

TEST(Launch, PathAndDeclinedPrompt) {
  EXPECT_EQ(launchPath("\\\\?\\C:\\Users\\u\\a.exe"), "C:\\Users\\u\\a.exe");
  EXPECT_EQ(launchPath("\\\\?\\UNC\\server\\share\\a.exe"), "\\\\server\\share\\a.exe");
  EXPECT_EQ(launchPath("C:\\a.exe"), "C:\\a.exe");
  const base::Error other = base::NewError("other");
  // Code 1223 replaces the given error with the sentinel, so a declined prompt can be told from a
  // real failure; another code hands back the same error object.
  EXPECT_TRUE(launchError(1223, other).same(ErrPromptDeclined));
  EXPECT_TRUE(launchError(5, other).same(other));
  EXPECT_EQ(Refuse("launch", ErrPromptDeclined).message(),
            "update refused at launch: the administrator prompt was declined");
}

TEST(UpdatesDirTest, NeedsAnAbsoluteLocalAppData) {
  // The variable belongs to the whole process, so its earlier state is kept, including whether it
  // was set at all.
  auto saved = base::LookupEnv("LOCALAPPDATA");
  ASSERT_THAT(base::Setenv("LOCALAPPDATA", "relative"), IsOk());
  // A relative value gets the same answer as a missing one, so installers never end up under the
  // current directory.
  EXPECT_EQ(Msg(UpdatesDir()), "LOCALAPPDATA is not set to an absolute path");
  ASSERT_THAT(base::Unsetenv("LOCALAPPDATA"), IsOk());
  EXPECT_EQ(Msg(UpdatesDir()), "LOCALAPPDATA is not set to an absolute path");
  std::string abs = base::TempDir();
  ASSERT_THAT(base::Setenv("LOCALAPPDATA", abs), IsOk());
  EXPECT_EQ(*UpdatesDir(), base::Join({abs, "NUMIR", "updates"}));
  if (saved) {
    (void)base::Setenv("LOCALAPPDATA", *saved);  // restoring what the run had
  } else {
    (void)base::Unsetenv("LOCALAPPDATA");
  }
}

}  // namespace winupdate_test
}  // namespace numir::winupdate

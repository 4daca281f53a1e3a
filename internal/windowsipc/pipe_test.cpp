// The same requests and the same hostile clients against the platform's transport: the
// SOCK_SEQPACKET stand-in here, the named pipe under Wine.
#include "internal/windowsipc/pipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/os.h"
#include "internal/base/sync.h"
#include "internal/base/testing.h"
#include "internal/winsec/winsec.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pipe_test {

using namespace numir;
using namespace numir::windowsipc;
using base::testing::ErrIs;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

int Pid() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

// A fresh address per server, so that cases never meet each other's instances.
std::string FreshAddress() {
  static std::atomic<int> n{0};
#ifdef _WIN32
  return "\\\\.\\pipe\\numir-test-" + std::to_string(Pid()) + "-" + std::to_string(n++);
#else
  static const std::string dir = [] {
    auto d = base::MkdirTemp("", "windowsipc-*");
    return d ? *d : std::string("/tmp");
  }();
  return dir + "/s" + std::to_string(n++);
#endif
}

Request Req(std::string op) {
  Request r;
  r.op = std::move(op);
  return r;
}

class Served : public ::testing::Test {
 protected:
  void Start(base::Duration io = 400 * base::Millisecond) {
    opts_.address = FreshAddress();
    opts_.io_deadline = io;
    opts_.clock = &clock_;
    auto s = Serve(
        [this](const Request& req, const Role& role) {
          {
            std::lock_guard lock(mu_);
            seen_.push_back(req);
            roles_.push_back(role);
          }
          if (hold_) hold_->Wait();
          Status st;
          st.phase = "connected";
          st.lastError = req.reason;
          return OK(st);
        },
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          log_.emplace_back(line);
        },
        std::string(kPipeSDDL), opts_);
    ASSERT_THAT(s, IsOk());
    server_ = std::move(*s);
    copts_.address = opts_.address;
  }
  void TearDown() override {
    if (hold_) hold_->Set();
    if (server_) server_->Close();
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<Role> Roles() {
    std::lock_guard lock(mu_);
    return roles_;
  }
  // The raw answer to raw bytes, or the error of reading it.
  base::Result<std::string> Raw(std::string_view bytes) {
    auto conn = dial(base::Background(), copts_, kDialDeadline);
    if (!conn) return base::Fail(conn.error());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 3 * base::Second);
    NUMIR_TRY_STATUS(conn->Send(ctx, bytes));
    return conn->Receive(ctx);
  }

  base::ManualClock clock_;
  ServerOptions opts_;
  ClientOptions copts_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<base::Event> hold_;
  std::mutex mu_;
  std::vector<Request> seen_;
  std::vector<Role> roles_;
  std::vector<std::string> log_;
};

const std::string kMinimalRefusal = R"({"v":1,"ok":false,"error":")";
const std::string kMinimalTail = R"(","status":{"v":1,"phase":"error","protected":false,"desiredOn":false,"rung":0,"handshakeAgeSec":0}})";

TEST_F(Served, RequestTable) {
  Start();
  std::string padded = R"({"v":1,"op":"status","reason":"p"})";
  padded.append(kMaxMessage - padded.size(), ' ');
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // the whole answer
  };
  const std::string ok_head = R"({"v":1,"ok":true,"status":{"v":1,"phase":"connected","protected":false,"desiredOn":false,"rung":0,)";
  const std::vector<Case> cases = {
      {"status", R"({"v":1,"op":"status","reason":"poll"})",
       ok_head + R"("lastError":"poll","handshakeAgeSec":0}})"},
      {"trailing bytes", R"({"v":1,"op":"status"} and then {)", ok_head + R"("handshakeAgeSec":0}})"},
      {"exactly the ceiling", padded, ok_head + R"("lastError":"p","handshakeAgeSec":0}})"},
      {"invalid UTF-8", "{\"v\":1,\"op\":\"status\",\"reason\":\"a\xFF\"}",
       ok_head + "\"lastError\":\"a\xEF\xBF\xBD\",\"handshakeAgeSec\":0}}"},
      {"null", "null",
       kMinimalRefusal + "windowsipc: this service speaks protocol 1 and the caller spoke 0" + kMinimalTail},
      {"unknown key", R"({"v":1,"op":"status","why":1})",
       kMinimalRefusal + R"(windowsipc: the request does not parse: json: unknown field \"why\")" + kMinimalTail},
      {"unknown op", R"({"v":1,"op":"reboot"})",
       kMinimalRefusal + R"(windowsipc: unknown operation \"reboot\")" + kMinimalTail},
      {"one byte", "{", kMinimalRefusal + "windowsipc: the request does not parse: unexpected EOF" + kMinimalTail},
      {"server on connect", R"({"v":1,"op":"connect","server":"auto"})",
       kMinimalRefusal + "windowsipc: connect does not take a server" + kMinimalTail},
  };
  for (const auto& c : cases) {
    auto got = Raw(c.bytes);
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_THAT(Log(), ::testing::IsEmpty()) << "refused decodes are not logged";
  std::vector<Role> roles = Roles();
  ASSERT_EQ(roles.size(), 4u);
  for (const Role& r : roles) EXPECT_EQ(r, kRoleAdmin);

  // The typed client gets the same.
  auto r = Call(base::Background(), "status", "typed", copts_);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->status.lastError, "typed");
  auto refused = Call(base::Background(), "bogus", "", copts_);
  ASSERT_THAT(refused, IsOk());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "windowsipc: unknown operation \"bogus\"");
  EXPECT_EQ(refused->status, MinimalStatus());
}

TEST_F(Served, HostileClients) {
  Start();
  // Connects and goes without writing: no line, and the next client is served.
  {
    auto gone = dial(base::Background(), copts_, kDialDeadline);
    ASSERT_THAT(gone, IsOk());
  }
  ASSERT_THAT(Call(base::Background(), "status", "next", copts_), IsOk());
  EXPECT_THAT(Log(), ::testing::IsEmpty());
  // Never reads its answer; then one that never writes; then one too long for the buffer.
  {
    auto conn = dial(base::Background(), copts_, kDialDeadline);
    ASSERT_THAT(conn, IsOk());
    ASSERT_THAT(conn->Send(base::Background(), R"({"v":1,"op":"status"})"), IsOk());
    auto silent = dial(base::Background(), copts_, kDialDeadline);
    ASSERT_THAT(silent, IsOk());
    auto t0 = Clock::now();
    auto r = Call(base::Background(), "status", "app", copts_);
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(r->ok);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  }
  {
    auto conn = dial(base::Background(), copts_, kDialDeadline);
    ASSERT_THAT(conn, IsOk());
    ASSERT_THAT(conn->Send(base::Background(), std::string(kMaxMessage + 1, ' ')), IsOk());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 3 * base::Second);
    EXPECT_FALSE(conn->Receive(ctx)) << "an over-long request gets no answer";
  }
  // A drip of single bytes: the first message is the request.
  {
    auto conn = dial(base::Background(), copts_, kDialDeadline);
    ASSERT_THAT(conn, IsOk());
    ASSERT_THAT(conn->Send(base::Background(), "{"), IsOk());
    (void)conn->Send(base::Background(), "\"");  // may find the server gone
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 3 * base::Second);
    auto got = conn->Receive(ctx);
    ASSERT_THAT(got, IsOk()) << ::testing::PrintToString(Log());
    EXPECT_THAT(*got, HasSubstr("windowsipc: the request does not parse"));
  }
  auto r = Call(base::Background(), "status", "after", copts_);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->ok);
  // The silent client's and the long one's failures: the second is held back by the limiter.
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_THAT(log[0], StartsWith("ipc: read: "));
}

TEST_F(Served, ReadFailuresAreLoggedOncePerMinute) {
  Start(200 * base::Millisecond);
  for (int i = 0; i < 3; ++i) {
    auto silent = dial(base::Background(), copts_, kDialDeadline);
    ASSERT_THAT(silent, IsOk());
    auto r = Call(base::Background(), "status", "", copts_);  // served once the silent one is dropped
    ASSERT_THAT(r, IsOk());
  }
  EXPECT_EQ(Log(), (std::vector<std::string>{"ipc: read: i/o timeout"}));
  clock_.Advance(61 * base::Second);
  {
    auto silent = dial(base::Background(), copts_, kDialDeadline);
    ASSERT_THAT(silent, IsOk());
    ASSERT_THAT(Call(base::Background(), "status", "", copts_), IsOk());
  }
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "ipc: read: i/o timeout",
                       "ipc: read: i/o timeout (2 more read failures since the last such line)"}));
}

TEST_F(Served, TenAtOnce) {
  Start();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    ts.emplace_back([&, i] {
      auto r = Call(base::Background(), "status", "c" + std::to_string(i), copts_);
      if (r && r->ok && r->status.lastError == "c" + std::to_string(i)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 10);
}

TEST_F(Served, BusyAndTimeouts) {
  hold_ = std::make_unique<base::Event>();
  Start(5 * base::Second);
  // An answer later than the caller waits for; the server goes on holding that request.
  ClientOptions quick = copts_;
  quick.answer_deadline = 300 * base::Millisecond;
  auto t0 = Clock::now();
  auto late = CallReq(base::Background(), Req("status"), quick);
  EXPECT_THAT(late, ErrIs(ErrNoAnswer));
  EXPECT_EQ(late.error().message(), "windowsipc: the NUMIR service did not answer in time");
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
  ASSERT_EQ(Roles().size(), 1u);

  // One served (and held), one waiting in the reserve; a third finds every instance busy.
  auto waiting = dial(base::Background(), copts_, kDialDeadline);
  ASSERT_THAT(waiting, IsOk());
  t0 = Clock::now();
  auto busy = Call(base::Background(), "status", "", copts_);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().message(), StartsWith("windowsipc: opening " + copts_.address + ": "));
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3500));

  // Released, the waiting client is served next.
  hold_->Set();
  ASSERT_THAT(waiting->Send(base::Background(), R"({"v":1,"op":"status","reason":"w"})"), IsOk());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 3 * base::Second);
  auto got = waiting->Receive(ctx);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, HasSubstr(R"("lastError":"w")"));
}

// Only a token that plainly says who the caller is gets a role; a question that fails is a denial.
TEST(Roles, FromTheCallersToken) {
  const base::Error broken("CheckTokenMembership: the token cannot be read");
  struct Case {
    const char* name;
    base::Result<bool> anonymous;
    std::map<uint32_t, base::Result<bool>> member;  // by first sub-authority; missing: false
    std::string want;
  };
  const std::vector<Case> cases = {
      {"administrator", false, {{32, true}}, "admin"},
      {"local system", false, {{18, true}}, "system"},
      {"interactive user", false, {{4, true}}, "interactive"},
      {"neither (a service account, a batch logon)", false, {}, "unknown"},
      {"anonymous", true, {{4, true}}, "unknown"},
      {"token cannot be opened", base::Fail(broken), {{32, true}}, "unknown"},
      {"administrators question fails", false, {{32, base::Fail(broken)}, {4, true}}, "unknown"},
      {"system question fails", false, {{18, base::Fail(broken)}, {4, true}}, "unknown"},
      {"interactive question fails", false, {{4, base::Fail(broken)}}, "unknown"},
  };
  for (const auto& c : cases) {
    pipe_internal::TokenQuestions q;
    q.anonymous = [&] { return c.anonymous; };
    q.member = [&](uint32_t first, uint32_t) -> base::Result<bool> {
      auto it = c.member.find(first);
      return it == c.member.end() ? base::Result<bool>(false) : it->second;
    };
    EXPECT_EQ(pipe_internal::RoleOf(q), c.want) << c.name;
  }
}

TEST(Client, Deadlines) {
  EXPECT_EQ(callDeadline("status"), 5 * base::Second);
  EXPECT_EQ(callDeadline("Status"), 30 * base::Second);
  EXPECT_EQ(callDeadline("connect"), 30 * base::Second);
  EXPECT_EQ(callDeadline("diag-export"), 30 * base::Second);
}

TEST(Client, NotRunningAfterTheGrace) {
  ClientOptions o;
  o.address = FreshAddress();
  auto t0 = Clock::now();
  auto r = Call(base::Background(), "status", "", o);
  auto took = Clock::now() - t0;
  EXPECT_THAT(r, ErrIs(ErrNotRunning));
  EXPECT_GE(took, std::chrono::milliseconds(280));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST(Client, OversizeRequestIsRefusedBeforeDialling) {
  ClientOptions o;
  o.address = FreshAddress();  // nobody serves it: the refusal must come first
  Request req;
  req.op = "status";
  req.reason = std::string(kMaxMessage, 'x');
  auto conn_free = EncodeRequest(req);
  EXPECT_FALSE(conn_free);
  EXPECT_EQ(conn_free.error().message(), "windowsipc: the request is larger than the protocol allows");
}

TEST(ServerLife, SecondServerIsRefusedAndNamesTheHolder) {
  std::string address = FreshAddress();
  ServerOptions o;
  o.address = address;
  auto h = [](const Request&, const Role&) { return OK(Status{}); };
  auto first = Serve(h, nullptr, std::string(kPipeSDDL), o);
  ASSERT_THAT(first, IsOk());
  auto second = Serve(h, nullptr, std::string(kPipeSDDL), o);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("as the FIRST instance failed"));
  EXPECT_THAT(second.error().message(), HasSubstr("process " + std::to_string(Pid())));
  EXPECT_THAT(Serve(nullptr, nullptr, "", o).error().message(), "windowsipc: Serve needs a handler");
  // The first still answers.
  ClientOptions c;
  c.address = address;
  EXPECT_THAT(Call(base::Background(), "status", "", c), IsOk());
}

TEST(ServerLife, CloseIdleAndDuringARequest) {
  ServerOptions o;
  o.address = FreshAddress();
  auto idle = Serve([](const Request&, const Role&) { return OK(Status{}); }, nullptr, std::string(kPipeSDDL), o);
  ASSERT_THAT(idle, IsOk());
  auto t0 = Clock::now();
  (*idle)->Close();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_TRUE((*idle)->isClosed());
  (*idle)->Close();

  base::Event entered, release;
  o.address = FreshAddress();
  auto busy = Serve(
      [&](const Request&, const Role&) {
        entered.Set();
        release.Wait();
        return OK(Status{});
      },
      nullptr, std::string(kPipeSDDL), o);
  ASSERT_THAT(busy, IsOk());
  ClientOptions c;
  c.address = o.address;
  base::Result<Response> answer;
  std::thread client([&] { answer = Call(base::Background(), "connect", "", c); });
  entered.Wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (*busy)->Close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load()) << "Close waits for the request being served";
  release.Set();
  closer.join();
  client.join();
  ASSERT_THAT(answer, IsOk());
  EXPECT_TRUE(answer->ok);
  EXPECT_THAT(Call(base::Background(), "status", "", c), ErrIs(ErrNotRunning));
}

// Why the client judges the server by the pipe object's owner, over the tokens of a desktop
// session and the descriptors Windows gives: a LocalSystem process's token admits only SYSTEM
// and the Administrators, so nobody the desktop application runs as could read it; the pipe's
// owner is readable by every caller the pipe admits; and nobody without administrative rights
// can give a pipe of their own that owner.
TEST(ServerTrust, JudgedByWhatEveryCallerMayRead) {
  using namespace numir::winsec;
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  // A service process's token as Windows makes it for LocalSystem.
  auto system_token = ParseSDDL("O:SYG:SYD:(A;;GA;;;SY)(A;;GXGR;;;BA)");
  auto pipe = ParseSDDL(std::string(kPipeSDDL));
  ASSERT_TRUE(system_token && pipe);
  struct Caller {
    const char* what;
    Token token;
    bool reads_server_token;
  };
  const Caller callers[] = {
      {"a standard user", StandardUser(user), false},
      {"an administrator before elevation", FilteredAdmin(user), false},
      {"an elevated administrator", ElevatedAdmin(user), true},
  };
  for (const auto& c : callers) {
    EXPECT_EQ(AccessAllowed(*system_token, c.token, kTokenQuery, kTokenMapping), c.reads_server_token) << c.what;
    EXPECT_TRUE(AccessAllowed(*pipe, c.token, kClientAccess | kReadControl, kFileMapping)) << c.what;
    if (!c.token.elevated) {
      EXPECT_FALSE(AccessAllowed(*pipe, c.token, kAppendData, kFileMapping)) << c.what << " may add an instance";
    }
    EXPECT_FALSE(CanOwn(c.token, kSystem)) << c.what;
    EXPECT_EQ(CanOwn(c.token, kAdministrators), c.token.elevated) << c.what;
    // What a pipe of the caller's own making would show as its owner by default.
    EXPECT_EQ(pipe_internal::TrustedServerOwner(c.token.elevated ? std::string(kAdministrators) : c.token.user), c.token.elevated)
        << c.what;
  }
  // The console run's fallback names an owner the client accepts and that an elevated
  // administrator may name, and keeps the rest.
  std::string console = pipe_internal::OwnedByAdministrators(kPipeSDDL);
  EXPECT_EQ(console, "O:BAG:SYD:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)");
  auto parsed = ParseSDDL(console);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(pipe_internal::TrustedServerOwner(parsed->owner));
  EXPECT_TRUE(CanOwn(ElevatedAdmin(user), parsed->owner));
  EXPECT_EQ(pipe_internal::OwnedByAdministrators("O:SY"), "O:BA");
  EXPECT_EQ(pipe_internal::OwnedByAdministrators("D:P(A;;GA;;;SY)"), "D:P(A;;GA;;;SY)");
  EXPECT_TRUE(pipe_internal::TrustedServerOwner(kSystem));
  EXPECT_FALSE(pipe_internal::TrustedServerOwner(kTrustedInstaller));
  EXPECT_FALSE(pipe_internal::TrustedServerOwner(kInteractive));
  EXPECT_FALSE(pipe_internal::TrustedServerOwner(""));
}

// The name's instances as the system keeps them: while one of ours exists, a plain create joins
// our pipe; once the last is closed, anyone may take the name before we make it again.
struct PipeName {
  int ours = 0;
  bool taken = false;      // another account created the name while it was free
  bool joined = false;     // we made an instance of that account's pipe
  int plain_failures = 0;  // plain creates that fail before any succeeds
  std::vector<std::string> calls;
  pipe_internal::InstanceOps Ops() {
    pipe_internal::InstanceOps o;
    o.create = [this](bool first) -> base::Result<intptr_t> {
      calls.push_back(first ? "create first" : "create");
      if (!first && plain_failures > 0) {
        --plain_failures;
        return base::Fail(base::Error("no resources"));
      }
      if (taken) {
        if (first) return base::Fail(base::Error("access denied"));
        joined = true;
      }
      return ++ours;
    };
    o.close = [this](intptr_t) {
      calls.push_back("close");
      if (--ours == 0) taken = true;  // the squatter is always ready
    };
    return o;
  }
};

TEST(ServerLife, AReplacementNeverLeavesTheNameFree) {
  struct Case {
    const char* what;
    int plain_failures;
    bool replaced;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"made before the old one is closed", 0, true, {"create", "close"}},
      {"the plain create fails: the last one goes, then only the first-instance flag", 1, false,
       {"create", "close", "create first"}},
  };
  for (const auto& c : cases) {
    PipeName n;
    n.ours = 1;
    n.plain_failures = c.plain_failures;
    auto got = pipe_internal::ReplaceInstance(n.Ops(), 1);
    EXPECT_EQ(got.has_value(), c.replaced) << c.what;
    EXPECT_EQ(n.calls, c.calls) << c.what;
    EXPECT_FALSE(n.joined) << c.what << ": an instance of another account's pipe was made";
  }
  // Nobody took the name: the first-instance create makes it ours again.
  PipeName n;
  n.ours = 1;
  n.plain_failures = 1;
  auto o = n.Ops();
  o.close = [&](intptr_t) { --n.ours; };
  auto got = pipe_internal::ReplaceInstance(o, 1);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(n.ours, 1);
}

}  // namespace pipe_test

// What only this machine's stand-in can show: callers of other accounts, a socket served by
// someone other than root, and an independent client speaking the protocol from its text.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/windowsipc/pipe.h"

namespace pipe_host_test {

using namespace numir;
using namespace numir::windowsipc;
using base::testing::ErrIs;
using base::testing::IsOk;
using ::testing::HasSubstr;

// Runs a shell command and gives its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, not the bare exit code, so a command that exits with 1 shows as
  // "<exit 256>".
  int rc = ::pclose(p);
  if (rc != 0) out += "<exit " + std::to_string(rc) + ">";
  return out;
}

// Fixture with a directory of its own per test. Serve is called only through Start, so a test can
// let something else bind address_ first. CheckDirectory wants the directory owned by uid 0, so
// these tests pass only when run as root.
class HostPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "windowsipc-host-*");
    ASSERT_THAT(d, IsOk());
    dir_ = *d;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // other accounts may reach the socket
    script_ = dir_ + "/pipeclient.py";
    ASSERT_THAT(base::WriteFile(script_, base::testing::ReadTestdata("pipeclient.py"), 0755), IsOk());
    address_ = dir_ + "/numir-service";
  }
  void TearDown() override {
    // Close joins the server's task. That must happen here, since the task's callbacks use mu_ and
    // log_, which are destroyed before server_.
    if (server_) server_->Close();
    (void)base::RemoveAll(dir_);  // best effort
  }
  void Start() {
    ServerOptions o;
    o.address = address_;
    auto s = Serve(
        [this](const Request& req, const Role& role) {
          Status st;
          st.phase = "connected";
          // Echoes the operation and the role, so the client's output shows what the server
          // decoded and whom it took the caller for.
          st.lastError = req.op + " as " + role;
          return OK(st);
        },
        [this](std::string_view line) {
          // Runs on the server's task while the test's thread may read log_.
          std::lock_guard lock(mu_);
          log_.emplace_back(line);
        },
        std::string(kPipeSDDL), o);
    ASSERT_THAT(s, IsOk());
    server_ = std::move(*s);
  }
  std::string Py(const std::string& args, bool as_nobody = false) {
    // The uid changes before python connects, so SO_PEERCRED reports 65534 and callerRole answers
    // interactive instead of admin.
    std::string pre = as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    return Shell(pre + "/usr/bin/python3 " + script_ + " " + args + " 2>&1");
  }

  std::string dir_, script_, address_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(HostPipe, IndependentClientAndRoles) {
  Start();
  struct Case {
    const char* args;
    bool nobody;
    std::string want;
  };
  const std::string interactive_repair =
      "windowsipc: repair reconciles the firewall and tears down adapters; it is a support action and needs "
      "an elevated administrator";
  const std::vector<Case> cases = {
      {"status poll", false, "ok=true\nerror=\nphase=connected\nlastError=status as admin\n"},
      {"repair support", false, "ok=true\nerror=\nphase=connected\nlastError=repair as admin\n"},
      {"status poll", true, "ok=true\nerror=\nphase=connected\nlastError=status as interactive\n"},
      {"full-carry x", true, "ok=true\nerror=\nphase=connected\nlastError=full-carry as interactive\n"},
      {"repair x", true, "ok=false\nerror=" + interactive_repair + "\nphase=error\nlastError=\n"},
      {"server-select x 'de 1'", false,
       "ok=false\nerror=windowsipc: a location id is a short identifier, and this is not one\nphase=error\nlastError=\n"},
  };
  for (const auto& c : cases) {
    // Shell appends any non-zero status, so an exact match also shows that the script exited with
    // 0.
    EXPECT_EQ(Py(std::string("call ") + address_ + " " + c.args, c.nobody), c.want) << c.args;
  }
  // A request exactly at the ceiling is read; one byte more is not answered.
  EXPECT_THAT(Py("padded " + address_ + " 65536"), HasSubstr(R"("lastError":"status as admin")"));
  // MSG_TRUNC makes recv return the true length, 65537, which is over kMaxMessage, so ReadMessage
  // fails and serveConn returns without writing.
  EXPECT_EQ(Py("padded " + address_ + " 65537"), "") << "no answer: the server closes";
  std::lock_guard lock(mu_);
  // Exactly these two lines in this order: the refused location id leaves none. serveConn logs a
  // failed read before run closes the connection, so a client that saw the close finds the line
  // here.
  EXPECT_THAT(log_, ::testing::ElementsAre("ipc: refused repair from a interactive caller",
                                           HasSubstr("ipc: read: more data is available")));
}

TEST_F(HostPipe, ClientRefusesASocketNotServedByRoot) {
  // The impostor loops while this file exists; removing it at the end lets pclose return.
  std::string flag = dir_ + "/hold";
  ASSERT_THAT(base::WriteFile(flag, "", 0644), IsOk());
  // The impostor binds as root (only root may write the directory) and then serves as nobody.
  FILE* p = ::popen(("/usr/bin/python3 -c 'import os,socket,time; s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET); "
                     "s.bind(\"" + address_ + "\"); os.chmod(\"" + address_ + "\",0o666); os.setuid(65534); s.listen(1); "
                     "print(\"ready\",flush=True)\nwhile os.path.exists(\"" + flag + "\"): time.sleep(0.02)'")
                        .c_str(),
                    "r");
  ASSERT_NE(p, nullptr);
  char line[16] = {};
  // "ready" is printed after listen, so the call below cannot run ahead of the socket.
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_STREQ(line, "ready\n");
  ClientOptions c;
  c.address = address_;
  // The directory is still root's and passes. SO_PEERCRED gives the credentials held at listen,
  // and setuid came before it, so dial sees uid 65534.
  auto r = Call(base::Background(), "status", "", c);
  EXPECT_THAT(r, ErrIs(ErrImpostor));
  if (!r) {
    EXPECT_THAT(r.error().message(), HasSubstr("which does not run as root; nothing was sent"));
  }
  // The service will not start beside it either, and says who holds the name.
  ServerOptions o;
  o.address = address_;
  auto s = Serve([](const Request&, const Role&) { return OK(Status{}); }, nullptr, std::string(kPipeSDDL), o);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("as the FIRST instance failed"));
  // The holder is named only if the probe's connect succeeds. The impostor never accepts, but a
  // backlog of 1 has room for two: the call above and this probe.
  EXPECT_THAT(s.error().message(), HasSubstr("python3"));
  (void)base::Remove(flag);
  ::pclose(p);
}

TEST_F(HostPipe, DirectoryOthersMayWriteIsRefusedByBothEnds) {
  Start();
  // Only after Start, as Serve makes the same check: 0777 & 022 is not zero, while 0755 & 022 is.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ClientOptions c;
  c.address = address_;
  // dial checks the directory after connecting, so the server must still be listening; otherwise
  // this would end in ErrNotRunning.
  auto r = Call(base::Background(), "status", "", c);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("may be changed by others than root"));
  server_->Close();
  server_.reset();
  ServerOptions o;
  o.address = address_;
  // Serve checks the directory before it probes or binds, so this error comes without the "FIRST
  // instance" text.
  auto s = Serve([](const Request&, const Role&) { return OK(Status{}); }, nullptr, std::string(kPipeSDDL), o);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("may be changed by others than root"));
}

}  // namespace pipe_host_test

// A door click over the real control socket: the program's app and page wiring dial a
// stand-in service served by the pipe's own server code, which records every request.
#include <gtest/gtest.h>

#include <mutex>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/base/os.h"
#include "internal/windowsipc/pipe.h"

namespace numir::app {
namespace app_doors_pipe_host_test {

using shell_testing::RecordingShell;
using shell_testing::Session;
using windowsipc::Request;
using windowsipc::Response;
using windowsipc::Status;

// The service's side: the status it holds, a location choice taken into it, and every
// request as "op server reason".
struct StandIn {
  std::mutex mu;
  Status st;
  std::vector<std::string> seen;

  Response answer(const Request& req) {
    std::lock_guard lock(mu);
    // An empty server leaves two spaces in a row, which is why the expected connect entries read
    // "connect  reason".
    seen.push_back(req.op + " " + req.server + " " + req.reason);
    // The choice is stored before the status is copied into the answer, so the reply to
    // server-select already carries the new selection.
    if (req.op == "server-select" && st.servers) st.servers->selected = req.server;
    if (req.op == "connect") st.phase = "connecting";
    Response r;
    r.v = 1;
    r.ok = true;
    r.status = st;
    return r;
  }
  // Hands over the record and empties it, so each call returns only the requests since the one
  // before.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }
};

TEST(DoorClickOverThePipe, TheServiceReceivesTheChoiceAndByKindTheConnect) {
  struct Case {
    std::string phase;
    std::vector<std::string> received;
  } cases[] = {
      // Connected: one choice, no connect; the status that follows shows it.
      {"connected", {"server-select jp-1 выбор страны"}},
      {"recovering", {"server-select jp-1 выбор страны", "connect  пользователь выбрал страну на карте"}},
      {"disconnected", {"server-select jp-1 выбор страны", "connect  пользователь нажал кнопку"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    auto d = base::MkdirTemp("", "numir-appdoors-pipe-*");
    ASSERT_TRUE(d.has_value());
    const std::string dir = *d, sock = dir + "/numir-service";
    // Declared before the server, whose handler refers to it, so it outlives the server.
    StandIn service;
    service.st.phase = c.phase;
    service.st.protected_ = c.phase != "disconnected";
    service.st.desiredOn = c.phase != "disconnected";
    service.st.servers.emplace();
    // Gives the locations de-1, us-1 and jp-1; the door for jp therefore has to send jp-1.
    for (const char* k : {"de", "us", "jp"}) service.st.servers->locations.push_back({std::string(k) + "-1", k, 1, true});
    service.st.servers->selected = "de-1";
    // Only a connected service has a live place. It is Germany, as is the selection, so a click on
    // Japan is a real change in every case.
    if (c.phase == "connected") service.st.servers->live = windowsipc::ServerPlace{"de", 1};
    windowsipc::ServerOptions so;
    so.address = sock;
    auto server = windowsipc::Serve(
        [&](const Request& req, const windowsipc::Role&) { return service.answer(req); }, nullptr,
        std::string(windowsipc::kPipeSDDL), so);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    {
      // The inner block ends the app and its shell while the server is still up; the server is
      // closed and the directory removed afterwards.
      Session session;
      RecordingShell shell(session, dir);
      base::ManualClock clock;
      mapMemo memo;
      App app(shell, clock, [&](const base::Context& ctx, const Request& req) {
        windowsipc::ClientOptions o;
        o.address = sock;
        o.dial_deadline = 2 * base::Second;
        return windowsipc::CallReq(ctx, req, o);
      });
      wireProgram(app, memo, clock);
      (void)app.start({"numir-app.exe", "--tray"});
      // Shows that start already had an answer over the socket, without which there would be no
      // locations to lay doors for.
      ASSERT_TRUE(app.link().snap().reachable);
      scenePtr s = app.homeScene();
      ASSERT_TRUE(s && s->layer);
      // Keeps its own pointer to the area, because the click builds the page again and replaces
      // the scene it came from.
      windowsui::AreaPtr jp;
      for (const auto& b : s->layer->beads)
        if (b.iso == "jp") jp = b.area;
      ASSERT_TRUE(jp && jp->Click);
      // Clears the record of the start's requests, so the later check sees the click alone. It
      // must not be empty, or the start never reached the service.
      std::vector<std::string> before = service.taken();
      ASSERT_FALSE(before.empty());
      // Starting may only ask for the status: a select or connect here would mean the app acted
      // without a click.
      for (const auto& r : before) EXPECT_EQ(r.rfind("status ", 0), 0u) << r;
      jp->Click();
      std::vector<std::string> got;
      // Status requests can fall among the click's own and are not part of the expected order, so
      // they are left out.
      for (const auto& r : service.taken())
        if (r.rfind("status ", 0) != 0) got.push_back(r);
      EXPECT_EQ(got, c.received);
      // The page shows the service's answer: Japan's door is now the selected one.
      s = app.homeScene();
      ASSERT_TRUE(s && s->layer);
      bool sel = false;
      for (const auto& b : s->layer->beads)
        if (b.iso == "jp") sel = b.sel;
      EXPECT_TRUE(sel);
      // The link's snapshot must agree with the door: the selection came back in the service's
      // answer and is not just drawn on the page.
      EXPECT_EQ(app.link().snap().st.servers->selected, "jp-1");
    }
    (*server)->Close();
    (void)base::RemoveAll(dir);
  }
}

}  // namespace app_doors_pipe_host_test
}  // namespace numir::app

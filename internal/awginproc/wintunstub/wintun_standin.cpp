// A stand-in for the Wintun driver library, for tests under Wine where no driver exists: the
// same entry points over in-memory rings, plus a few test-only calls that play the system's
// side of the adapter. The installer ships the real library.
#include <windows.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Session {
  std::mutex mu;
  std::deque<std::vector<BYTE>> to_engine;    // what the system sent into the adapter
  std::deque<std::vector<BYTE>> from_engine;  // what the engine wrote
  size_t queued_bytes = 0;
  DWORD capacity = 0;
  HANDLE read_event = nullptr;  // set while to_engine holds packets
  bool ended = false;
};

struct Adapter {
  std::wstring name, type;
  bool guid_null = true;
  Session* session = nullptr;
};

std::mutex g_mu;
std::map<std::wstring, Adapter*> g_adapters;
DWORD g_fail_next = 0;
DWORD g_ring_limit = 0;  // bytes the engine may have queued; 0 = the session's capacity
int g_open_sessions = 0;
std::wstring g_last_name, g_last_type;
bool g_last_guid_null = false;

Session* SessionOf(const std::wstring& name) {
  std::lock_guard g(g_mu);
  auto it = g_adapters.find(name);
  return it == g_adapters.end() ? nullptr : it->second->session;
}

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR type, const GUID* guid) {
  std::lock_guard g(g_mu);
  if (g_fail_next) {
    ::SetLastError(g_fail_next);
    g_fail_next = 0;
    return nullptr;
  }
  auto* a = new Adapter{name, type ? type : L"", guid == nullptr, nullptr};
  g_adapters[a->name] = a;
  g_last_name = a->name;
  g_last_type = a->type;
  g_last_guid_null = a->guid_null;
  return a;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* adapter) {
  auto* a = static_cast<Adapter*>(adapter);
  std::lock_guard g(g_mu);
  auto it = g_adapters.find(a->name);
  if (it != g_adapters.end() && it->second == a) g_adapters.erase(it);
  delete a;
}

__declspec(dllexport) void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1))) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new Session;
  s->capacity = capacity;
  s->read_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::lock_guard g(g_mu);
  static_cast<Adapter*>(adapter)->session = s;
  g_open_sessions++;
  return s;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* session) {
  auto* s = static_cast<Session*>(session);
  {
    std::lock_guard g(s->mu);
    s->ended = true;
    ::SetEvent(s->read_event);
  }
  std::lock_guard g(g_mu);
  g_open_sessions--;
  // Kept alive: the test side may still look at it through its adapter.
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  return static_cast<Session*>(session)->read_event;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  auto* s = static_cast<Session*>(session);
  std::lock_guard g(s->mu);
  if (s->ended) {
    ::SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (s->to_engine.empty()) {
    ::ResetEvent(s->read_event);
    ::SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  auto& p = s->to_engine.front();
  BYTE* out = new BYTE[p.size() ? p.size() : 1];
  std::memcpy(out, p.data(), p.size());
  *size = DWORD(p.size());
  s->to_engine.pop_front();
  if (s->to_engine.empty()) ::ResetEvent(s->read_event);
  return out;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) { delete[] packet; }

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  auto* s = static_cast<Session*>(session);
  std::lock_guard g(s->mu);
  if (s->ended) {
    ::SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  size_t limit = g_ring_limit ? g_ring_limit : s->capacity;
  if (s->queued_bytes + size > limit) {
    ::SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  // A length prefix lets SendPacket find the size again.
  BYTE* raw = new BYTE[size + sizeof(DWORD)];
  std::memcpy(raw, &size, sizeof size);
  return raw + sizeof(DWORD);
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  auto* s = static_cast<Session*>(session);
  const BYTE* raw = packet - sizeof(DWORD);
  DWORD size;
  std::memcpy(&size, raw, sizeof size);
  std::lock_guard g(s->mu);
  s->from_engine.emplace_back(packet, packet + size);
  s->queued_bytes += size;
  delete[] raw;
}

// ---- the system's side, for tests ----

__declspec(dllexport) BOOL StandinInject(LPCWSTR adapter, const BYTE* data, DWORD size) {
  Session* s = SessionOf(adapter);
  if (!s) return FALSE;
  std::lock_guard g(s->mu);
  s->to_engine.emplace_back(data, data + size);
  ::SetEvent(s->read_event);
  return TRUE;
}

__declspec(dllexport) DWORD StandinTake(LPCWSTR adapter, BYTE* out, DWORD cap) {
  Session* s = SessionOf(adapter);
  if (!s) return 0;
  std::lock_guard g(s->mu);
  if (s->from_engine.empty()) return 0;
  auto p = std::move(s->from_engine.front());
  s->from_engine.pop_front();
  s->queued_bytes -= p.size();
  DWORD n = DWORD(p.size() < cap ? p.size() : cap);
  std::memcpy(out, p.data(), n);
  return n;
}

__declspec(dllexport) void StandinFailNextCreate(DWORD err) {
  std::lock_guard g(g_mu);
  g_fail_next = err;
}

__declspec(dllexport) void StandinSetRingLimit(DWORD bytes) {
  std::lock_guard g(g_mu);
  g_ring_limit = bytes;
}

__declspec(dllexport) int StandinOpenSessions() {
  std::lock_guard g(g_mu);
  return g_open_sessions;
}

__declspec(dllexport) DWORD StandinCapacity(LPCWSTR adapter) {
  Session* s = SessionOf(adapter);
  return s ? s->capacity : 0;
}

__declspec(dllexport) BOOL StandinLastCreate(WCHAR* name, DWORD name_cap, WCHAR* type, DWORD type_cap) {
  std::lock_guard g(g_mu);
  lstrcpynW(name, g_last_name.c_str(), int(name_cap));
  lstrcpynW(type, g_last_type.c_str(), int(type_cap));
  return g_last_guid_null;
}

}  // extern "C"

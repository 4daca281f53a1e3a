// The entry points of the Wintun driver library, declared from its published interface.
// The library is loaded at run time from the program's own directory only.
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace numir::awginproc::wintun {

using Adapter = void*;
using Session = void*;

using CreateAdapterFn = Adapter(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested);
using CloseAdapterFn = void(WINAPI*)(Adapter);
using StartSessionFn = Session(WINAPI*)(Adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(Session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(Session);
using ReceivePacketFn = BYTE*(WINAPI*)(Session, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(Session, const BYTE*);
using AllocateSendPacketFn = BYTE*(WINAPI*)(Session, DWORD size);
using SendPacketFn = void(WINAPI*)(Session, const BYTE*);

// Ring capacity of a session: a power of two between 128 KiB and 64 MiB.
inline constexpr DWORD kRingCapacity = 0x800000;
inline constexpr DWORD kMaxPacket = 0xFFFF;

}  // namespace numir::awginproc::wintun
#endif

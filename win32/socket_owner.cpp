/*
 * Finds the user behind the other end of a TCP connection made on this machine. tcp_peer_owner()
 * reads the system's connection table for the peer's address family, peer_process() picks a
 * process id from its rows, and process_owner() opens that process's token and classes its user
 * against the server's own. When the table, the process or a token cannot be read, the search ends
 * with a PeerOwner whose `why` gives the reason.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include "win32/socket_owner.h"

#include <cstring>
#include <string>

#include "win32/error_text.h"

namespace {

PeerOwner not_found(const std::string& why) {
  PeerOwner owner;
  owner.why = why;
  return owner;
}

// The family is compared too, so an IPv4 end never matches an IPv6 one.
bool same_end(const TcpEnd& a, const TcpEnd& b) { return a.v6 == b.v6 && a.port == b.port && a.address == b.address; }

TcpEnd v4_end(DWORD address, DWORD port) {
  TcpEnd end;
  std::memcpy(end.address.data(), &address, 4);  // in network order, as the table has it
  // The table keeps the port in network order in the low 16 bits: port 80 reads as 0x5000 on a
  // little-endian machine, and ntohs makes it 80 again.
  end.port = ntohs(static_cast<u_short>(port));
  return end;
}

TcpEnd v6_end(const UCHAR* address, DWORD port) {
  TcpEnd end;
  end.v6 = true;
  std::memcpy(end.address.data(), address, 16);
  end.port = ntohs(static_cast<u_short>(port));
  return end;
}

std::vector<TcpRow> rows_of(const std::vector<uint8_t>& buffer, bool v6) {
  std::vector<TcpRow> rows;
  if (v6) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      rows.push_back({v6_end(row.ucLocalAddr, row.dwLocalPort), v6_end(row.ucRemoteAddr, row.dwRemotePort),
                      row.dwOwningPid});
    }
    return rows;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    rows.push_back({v4_end(row.dwLocalAddr, row.dwLocalPort), v4_end(row.dwRemoteAddr, row.dwRemotePort),
                    row.dwOwningPid});
  }
  return rows;
}

// The system's TCP connections of one family, with the process of each.
Result<std::vector<TcpRow>> tcp_rows(bool v6) {
  std::vector<uint8_t> buffer(16384);
  // Connections come and go between the calls that size the table.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Set anew each time round, because the call overwrites it with the size it needs.
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD status =
        GetExtendedTcpTable(buffer.data(), &size, FALSE, v6 ? AF_INET6 : AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (status == NO_ERROR) return rows_of(buffer, v6);
    if (status != ERROR_INSUFFICIENT_BUFFER) return fail(error_text(status));
    // The extra room is for connections made before the next attempt: if 20000 bytes were needed,
    // the buffer becomes 24096.
    buffer.resize(size + 4096);
  }
  return fail("it grew at every look");
}

// What GetTokenInformation gives of `token` for `what`, or empty.
std::vector<uint8_t> token_information(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it only fetches the size.
  GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<uint8_t> info(size);
  if (size == 0 || !GetTokenInformation(token, what, info.data(), size, &size)) info.clear();
  return info;
}

// The SID lies inside `info`, which must not be empty and must outlive the pointer.
PSID user_of(const std::vector<uint8_t>& info) { return reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid; }

// An elevated token: its Administrators group counts (a filtered one holds
// it for denying only).
bool administrators_enabled(HANDLE token) {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) return false;
  const std::vector<uint8_t> info = token_information(token, TokenGroups);
  // Groups that cannot be read count as not enabled, so the caller falls through to other_user.
  if (info.empty()) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(info.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i)
    if ((groups->Groups[i].Attributes & SE_GROUP_ENABLED) && EqualSid(groups->Groups[i].Sid, admins)) return true;
  return false;
}

// "S-1-5-21-...-1001" and "DOMAIN\name" ("" when the account has none).
void name_user(PSID sid, PeerOwner& owner) {
  char* text = nullptr;
  if (ConvertSidToStringSidA(sid, &text)) {
    // The text was allocated by the system, so it is copied before LocalFree releases it.
    owner.id = text;
    LocalFree(text);
  }
  char name[256];
  char domain[256];
  DWORD name_size = sizeof name;
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  // On success domain_size is the length without the NUL, so 0 means no domain and the name stands
  // alone. A failed lookup leaves the name untouched, and the id may still be there.
  if (LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use))
    owner.name = domain_size > 0 ? std::string(domain) + "\\" + name : std::string(name);
}

// Whose token `token` is, by the rule; `own`: the server's user.
PeerOwner owner_of_token(HANDLE token, PSID own) {
  const std::vector<uint8_t> user = token_information(token, TokenUser);
  if (user.empty()) return not_found("its process's user cannot be read (" + error_text(GetLastError()) + ")");
  PeerOwner owner;
  const PSID sid = user_of(user);
  // The order matters: the server's own user is tested first, so an elevated process of that same
  // user is server_user and not administrator.
  if (EqualSid(sid, own))
    owner.kind = PeerOwner::Kind::server_user;
  else if (IsWellKnownSid(sid, WinLocalSystemSid) || administrators_enabled(token))
    owner.kind = PeerOwner::Kind::administrator;
  else
    owner.kind = PeerOwner::Kind::other_user;
  name_user(sid, owner);
  return owner;
}

}  // namespace

PeerProcess peer_process(const std::vector<TcpRow>& rows, const TcpEnd& peer, const TcpEnd& local) {
  const TcpRow* found = nullptr;
  // A connection within one machine has two rows, one from each end. With the peer at port 5000
  // and the server at 2323, the peer's row has local 5000 and remote 2323, and the server's row
  // the reverse. The server's process surely exists, so pid 0 on its row means that the table
  // records no owners; that answer wins even if the peer's row was already found.
  for (const TcpRow& row : rows) {
    if (same_end(row.local, local) && same_end(row.remote, peer) && row.pid == 0)
      return {PeerProcess::Found::no_owners, 0};
    if (same_end(row.local, peer) && same_end(row.remote, local)) found = &row;
  }
  if (!found) return {};
  // Here only the peer's row lacks a process: its socket is listed, but nothing is named as
  // holding it.
  if (found->pid == 0) return {PeerProcess::Found::no_process, 0};
  return {PeerProcess::Found::process, found->pid};
}

PeerOwner process_owner(uint32_t pid) {
  const std::string process = "its process (" + std::to_string(pid) + ")";
  HANDLE own_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own_token))
    return not_found("the server's own user cannot be read (" + error_text(GetLastError()) + ")");
  const std::vector<uint8_t> own = token_information(own_token, TokenUser);
  CloseHandle(own_token);
  if (own.empty()) return not_found("the server's own user cannot be read");
  // The limited query right is enough to open the token, and is granted for more processes than
  // full query access.
  HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!handle) return not_found(process + " cannot be examined (" + error_text(GetLastError()) + ")");
  HANDLE token = nullptr;
  const bool opened = OpenProcessToken(handle, TOKEN_QUERY, &token);
  // Saved before CloseHandle can change it; it has meaning only when `opened` is false.
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (!opened) return not_found(process + " cannot be examined (" + error_text(code) + ")");
  // user_of() points into `own`, which therefore stays alive until this call is done.
  PeerOwner owner = owner_of_token(token, user_of(own));
  CloseHandle(token);
  return owner;
}

PeerOwner tcp_peer_owner(const TcpEnd& peer, const TcpEnd& local) {
  // The peer's family selects the table, so `local` must be of the same family for a row to match.
  Result<std::vector<TcpRow>> rows = tcp_rows(peer.v6);
  if (!rows) return not_found("the system's table of connections cannot be read (" + rows.why() + ")");
  const PeerProcess found = peer_process(*rows, peer, local);
  switch (found.found) {
    case PeerProcess::Found::process:
      return process_owner(found.pid);
    case PeerProcess::Found::no_owners: {
      PeerOwner owner = not_found("the system's table of connections names no process");
      // A kind of its own lets the caller tell a table without owners from the failures that
      // not_found() alone reports.
      owner.kind = PeerOwner::Kind::unrecorded;
      return owner;
    }
    case PeerProcess::Found::no_process:
      return not_found("the system names no process for its socket");
    case PeerProcess::Found::no_socket:
      break;
  }
  return not_found("no socket of this machine has that address");
}

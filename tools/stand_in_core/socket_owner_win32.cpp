#include "platform.h"
#include "socket_owner.h"

#include <filesystem>
#include <vector>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

namespace quorvel::stand_in {
namespace {

constexpr DWORD image_name_capacity = 32768;

std::expected<sockaddr_in, std::string> end_of(net::Handle socket, bool peer) {
    sockaddr_in address{};
    net::AddressLength length = sizeof(address);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    int result = peer ? ::getpeername(socket, raw, &length) : ::getsockname(socket, raw, &length);
    if (result != 0 || address.sin_family != AF_INET) {
        return std::unexpected("the connection has no IPv4 peer");
    }
    return address;
}

// The port of a table row as the system stores it: in network order in the low 16 bits.
bool same_port(DWORD row_port, const sockaddr_in& address) {
    return static_cast<u_short>(row_port) == address.sin_port;
}

std::expected<DWORD, std::string> owning_process(const sockaddr_in& client_end, const sockaddr_in& our_end) {
    std::vector<char> buffer;
    DWORD size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    while (result == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(size);
        result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                       TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (result != NO_ERROR) {
        return std::unexpected("the TCP table cannot be read: " +
                               platform::os_error_text(static_cast<int>(result)));
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == client_end.sin_addr.s_addr && same_port(row.dwLocalPort, client_end) &&
            row.dwRemoteAddr == our_end.sin_addr.s_addr && same_port(row.dwRemotePort, our_end)) {
            return row.dwOwningPid;
        }
    }
    return std::unexpected("the connection is not in the TCP table");
}

std::expected<std::string, std::string> image_name_of(DWORD pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return std::unexpected("process " + std::to_string(pid) +
                               " cannot be opened: " + platform::os_error_text(platform::last_os_error()));
    }
    std::wstring name(image_name_capacity, L'\0');
    DWORD length = image_name_capacity;
    BOOL named = ::QueryFullProcessImageNameW(process, 0, name.data(), &length);
    int error = platform::last_os_error();
    ::CloseHandle(process);
    if (!named) {
        return std::unexpected("the image of process " + std::to_string(pid) +
                               " cannot be named: " + platform::os_error_text(error));
    }
    name.resize(length);
    return platform::path_to_utf8(std::filesystem::path(name).filename());
}

} // namespace

std::expected<std::string, std::string> socket_owner_name(net::Handle client) {
    auto client_end = end_of(client, true);
    auto our_end = end_of(client, false);
    if (!client_end || !our_end) {
        return std::unexpected(client_end ? our_end.error() : client_end.error());
    }
    auto pid = owning_process(*client_end, *our_end);
    if (!pid) {
        return std::unexpected(pid.error());
    }
    // Process 0 is the idle process, never a program's; Wine's table names it for every
    // connection, so there the owner stays unknown.
    if (*pid == 0) {
        return std::unexpected("the TCP table names no owning process (process 0)");
    }
    return image_name_of(*pid);
}

} // namespace quorvel::stand_in

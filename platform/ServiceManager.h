#pragma once
// The service manager and the system log: the readiness protocol of a Type=notify unit
// (datagrams to $NOTIFY_SOCKET, sent here without libsystemd) and information lines to the
// system log, which the journal collects.
#include <string>

namespace orva::platform {

// The service manager's notification socket from NOTIFY_SOCKET, removed from the
// environment so that programs started later cannot speak for this process; "" when the
// process was not started by a service manager that listens.
std::string TakeNotifySocket();

// Sends one notification ("READY=1", "STOPPING=1", "STATUS=text", several separated by
// newlines) to the socket: an absolute path, or "@name" for an abstract socket. Returns 0 or
// an errno value (EINVAL for any other address or an empty state).
int NotifyServiceManager(const std::string& socketPath, const std::string& state);

// One information line in the system log under `ident`, with the process id. When
// ORVADESK_SYSLOG_SOCKET names a datagram socket the line goes there instead, in the
// syslog wire form "<14>ident[pid]: text" (tests read it there).
void WriteSystemLog(const std::string& ident, const std::string& text);

}  // namespace orva::platform

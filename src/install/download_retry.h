#pragma once
// A fetch tried again after a fault that may pass (the network, a server that is restarting or
// overloaded), after waits that grow, before the run gives up on it.
#include "install/wire/fetch_types.h"

#include <functional>
#include <string>

// The waits before the four retries, in seconds; each gets up to a tenth more at random, so that
// many players cut off by one fault do not all come back in the same instant.
inline constexpr unsigned kRetryWaitSeconds[] = {1, 2, 4, 8};

// Why a fetch failed, in a few words for the log: "status 503", "closed early after 30000 bytes",
// "WinHttpReceiveResponse err=12002".
std::wstring DescribeFailure(const FetchReport& report);

// Runs attempt, and again after each wait of kRetryWaitSeconds while it fails in a way that
// IsRetryable calls passing. name is the path the log and the status line give: each retry logs
// "retry <name> in <n> s: <reason>" and the status line counts the wait down as
// "Повтор через N с: <name>", then shows again what it showed before. The wait is a plain sleep on
// the worker: closing the window ends the process, and with it the wait, at once. The last
// attempt's result; its report is in report.
bool FetchWithRetries(const std::wstring& name, const std::function<bool(FetchReport&)>& attempt,
                      FetchReport& report);

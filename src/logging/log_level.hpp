// Severity levels shared by the facade, the front end and the journal sink; lower is more severe.
#pragma once

namespace bookdrop {

enum class LogLevel : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr int level_number(LogLevel level) { return static_cast<int>(level); }

}  // namespace bookdrop

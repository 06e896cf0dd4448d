/*
 * Runs one text command from a remote client against a RemoteCommandTarget and writes a readable
 * answer into reply. It returns 1 for success or an "on" state, 0 for a failed action or an "off"
 * state, and -1 for a refused command. runRemoteCommand applies its checks in a fixed order:
 * watch-only access, empty fields, the connection report, channel and running state, password,
 * then login. Only after those checks does it search kCommands, a table that pairs each command
 * name with whether login is needed and a function that does the work through the target.
 */
#include "station/core/serving/remote_commands.h"

#include "common/log_texts.h"

#include <array>

namespace vantry::station {

namespace {

// Needed commands also require target.isLoggedIn(), which is checked after the password matches.
// NotNeeded commands only need the password, which is how Cmd_LogIn can set the login state in the
// first place.
enum class Login { NotNeeded, Needed };

struct CommandRow {
    std::string_view name;
    Login login;
    // Each entry is a captureless lambda, which converts to this plain function pointer so the
    // whole table can be constexpr. The camera it receives has already been checked to lie in
    // 0..3.
    int (*run)(RemoteCommandTarget& target, int camera, std::string& reply);
};

// Lets every path set the reply text and return its result code in one statement.
int answer(std::string& reply, std::string_view text, int result)
{
    reply = text;
    return result;
}

// Used by the Ask_ queries. Here 0 means "off", not a failed action.
int state(std::string& reply, bool on, std::string_view onText, std::string_view offText)
{
    return on ? answer(reply, onText, 1) : answer(reply, offText, 0);
}

// The whole table, in the order the station has always listed it.
constexpr std::array<CommandRow, 16> kCommands { {
    { "Cmd_LogIn", Login::NotNeeded,
      [](RemoteCommandTarget& t, int, std::string& r) {
          t.setLoggedIn(true);
          return answer(r, "Result: Log in successfully!", 1);
      } },
    { "Cmd_LogOut", Login::NotNeeded,
      [](RemoteCommandTarget& t, int, std::string& r) {
          t.setLoggedIn(false);
          return answer(r, "Result: Log out successfully!", 1);
      } },
    { "Cmd_Record_Start", Login::Needed,
      [](RemoteCommandTarget& t, int c, std::string& r) {
          // A camera that is already recording counts as success without calling startRecording.
          // Only a start that fails returns 0.
          if (!t.isRecording(c) && !t.startRecording(c))
              return answer(r, remote::kRecordCannotStart, 0);
          return answer(r, "Result: Start the video recording successfully!", 1);
      } },
    { "Cmd_Record_Stop", Login::Needed,
      [](RemoteCommandTarget& t, int c, std::string& r) {
          // Stopping is reported as success whether or not recording was on.
          if (t.isRecording(c))
              t.stopRecording(c);
          return answer(r, "Result: Stop the video recording successfully!", 1);
      } },
    { "Cmd_Detection_Start", Login::Needed,
      [](RemoteCommandTarget& t, int c, std::string& r) {
          // toggleDetection flips the state, so this guard makes Start repeatable. Without it, a
          // second Start would turn detection off.
          if (!t.isDetecting(c))
              t.toggleDetection(c);
          return answer(r, "Result: Detection is started successfully!", 1);
      } },
    { "Cmd_Detection_Stop", Login::Needed,
      [](RemoteCommandTarget& t, int c, std::string& r) {
          if (t.isDetecting(c))
              t.toggleDetection(c);
          return answer(r, "Result: Detection is stopped successfully!", 1);
      } },
    { "Cmd_VideoServer_Start", Login::NotNeeded,
      [](RemoteCommandTarget& t, int, std::string& r) {
          if (!t.isVideoServerOn())
              t.setVideoServer(true);
          return answer(r, "Result: Video server is started successfully!", 1);
      } },
    { "Cmd_VideoServer_Stop", Login::NotNeeded,
      [](RemoteCommandTarget& t, int, std::string& r) {
          if (t.isVideoServerOn())
              t.setVideoServer(false);
          return answer(r, "Result: Video server is stopped successfully!", 1);
      } },
    { "Cmd_WebServer_Start", Login::NotNeeded,
      [](RemoteCommandTarget& t, int, std::string& r) {
          // Same pattern as recording: a server that is already running succeeds, and only a
          // failed start answers 0.
          if (!t.isWebServerOn() && !t.startWebServer())
              return answer(r, "Result: Cannot start web server!", 0);
          return answer(r, "Result: Web server is started successfully!", 1);
      } },
    { "Cmd_WebServer_Stop", Login::NotNeeded,
      [](RemoteCommandTarget& t, int, std::string& r) {
          if (t.isWebServerOn())
              t.stopWebServer();
          return answer(r, "Result: Web server is stopped successfully!", 1);
      } },
    { "Cmd_Close", Login::Needed,
      [](RemoteCommandTarget& t, int, std::string& r) {
          // Needs login like the recording and detection commands. The reply is set after the
          // close has been requested.
          t.requestClose();
          return answer(r, "Result: Vantry is closed successfully!", 1);
      } },
    { "Ask_Record_State", Login::NotNeeded,
      [](RemoteCommandTarget& t, int c, std::string& r) {
          return state(r, t.isRecording(c), "Result: The video recording is on!", "Result: The video recording is off!");
      } },
    { "Ask_Detection_State", Login::NotNeeded,
      [](RemoteCommandTarget& t, int c, std::string& r) {
          return state(r, t.isDetecting(c), "Result: The detection is on!", "Result: The detection is off!");
      } },
    { "Ask_VideoServer_State", Login::NotNeeded,
      [](RemoteCommandTarget& t, int, std::string& r) {
          return state(r, t.isVideoServerOn(), "Result: The video server is on!", "Result: The video server is off!");
      } },
    { "Ask_WebServer_State", Login::NotNeeded,
      [](RemoteCommandTarget& t, int, std::string& r) {
          return state(r, t.isWebServerOn(), "Result: The web server is on!", "Result: The web server is off!");
      } },
    { "Ask_LogIn_State", Login::NotNeeded,
      [](RemoteCommandTarget& t, int, std::string& r) {
          return state(r, t.isLoggedIn(), "Result: Logged in!", "Result: Logged out!");
      } },
} };

} // namespace

int runRemoteCommand(RemoteCommandTarget& target, int channel, const std::string& command, const std::string& argument,
                     std::string& reply, RemoteAccess access, bool* wrongPassword)
{
    // Cleared first, so the caller sees false on every path except a password mismatch.
    if (wrongPassword)
        *wrongPassword = false;
    // Whoever holds the watch-only password may look and ask, never switch: whatever the
    // command's own password field says.
    if (access == RemoteAccess::WatchOnly && command.rfind("Cmd_", 0) == 0)
        return answer(reply, remote::kWatchOnly, -1);
    // For Inf_Connection the argument is the browser's description; for every other command it is
    // the password. Either way it must be non-empty.
    if (command.empty() || argument.empty())
        return answer(reply, remote::kCannotExecute, -1);
    // Handled before the channel, running and password checks. A connection report needs no
    // password, is taken while the station is not running, and always answers 1.
    if (command == "Inf_Connection") {
        // The connection report names the browser's camera page; a channel outside 0..3 is
        // the station as a whole.
        const int camera = channel >= 0 && channel <= 3 ? channel : -1;
        target.addConnectionEntry(camera, common::logtext::fill(common::logtext::kBrowserConnection, argument));
        return answer(reply, remote::kOk, 1);
    }
    // Commands address cameras 0..3. Any other channel, or a station that is not running, is
    // refused.
    if (channel < 0 || channel > 3 || !target.isRunning())
        return answer(reply, remote::kCannotExecute, -1);
    const std::string& password = target.loginPassword();
    // With no login password set, every command and query other than Inf_Connection answers
    // kNotSupported.
    if (password.empty())
        return answer(reply, remote::kNotSupported, -1);
    // The argument carries the password and must match it exactly. An unknown command name with a
    // wrong password therefore reports the wrong password, not kNotSupported.
    if (argument != password) {
        if (wrongPassword)
            *wrongPassword = true;
        return answer(reply, remote::kWrongPassword, -1);
    }
    // Linear search over the 16 rows; the first exact name match runs.
    for (const CommandRow& row : kCommands) {
        if (row.name != command)
            continue;
        // Example: Cmd_Record_Start with the right password after Cmd_LogOut returns -1 with
        // kMustLogIn, while Ask_Record_State still answers.
        if (row.login == Login::Needed && !target.isLoggedIn())
            return answer(reply, remote::kMustLogIn, -1);
        return row.run(target, channel, reply);
    }
    return answer(reply, remote::kNotSupported, -1);
}

} // namespace vantry::station

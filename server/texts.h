// What the front end itself says to a connection: refusals, the login and sign-up dialogue,
// idle warnings, shutdown notices. Plain text with CR LF; the directory's own texts are in
// its message file.
#pragma once

#include <string_view>

namespace qorzl::server::texts {

inline constexpr std::string_view kFull =
    "The directory is full; please try again later.\r\n";
inline constexpr std::string_view kTooManyFromAddress =
    "Too many connections from your address; please try again later.\r\n";

// The greeting: "Welcome to <display name>." then the terminal line.
inline constexpr std::string_view kWelcome = "\r\nWelcome to ";
inline constexpr std::string_view kTerminal = "Terminal: ";  // "<type>, <w> x <h>, colour"
inline constexpr std::string_view kUnknownTerminal = "unknown";
inline constexpr std::string_view kUnknownSize = "size unknown";
inline constexpr std::string_view kColour = "colour";
inline constexpr std::string_view kUtf8 = "UTF-8";
inline constexpr std::string_view kCp437 = "CP437";
inline constexpr std::string_view kNoColour = "no colour";

inline constexpr std::string_view kNamePrompt =
    "\r\nName (NEW for a new account, SET for terminal settings): ";
inline constexpr std::string_view kNamePromptNoSignup =
    "\r\nName (SET for terminal settings): ";
inline constexpr std::string_view kPasswordPrompt = "Password: ";
inline constexpr std::string_view kLoginIncorrect = "Login incorrect.\r\n";
inline constexpr std::string_view kTooManyFailures =
    "Too many failed logins; goodbye.\r\n";

inline constexpr std::string_view kSignupClosed =
    "New accounts cannot be made here; ask the operator for one.\r\n";
inline constexpr std::string_view kNewName =
    "\r\nName for your new account (an empty line cancels): ";
inline constexpr std::string_view kNameTaken = "That name is taken; choose another.\r\n";
inline constexpr std::string_view kNewPassword =
    "Password for the new account (an empty line cancels): ";
inline constexpr std::string_view kNewAgain = "The same password again: ";
inline constexpr std::string_view kMismatch = "The two passwords differ; try again.\r\n";
inline constexpr std::string_view kAccountMade = "Your account is made.\r\n";
inline constexpr std::string_view kAccountFailed =
    "Your account could not be made; please try again later.\r\n";

// The terminal settings, reached with SET at the name prompt; saved on the account at login.
inline constexpr std::string_view kSettingsHead = "\r\nTerminal settings\r\n";
inline constexpr std::string_view kSettingCharset = "  1  Character set: ";
inline constexpr std::string_view kSettingColour = "  2  Colour: ";
inline constexpr std::string_view kSettingPaging = "  3  Paging: ";
inline constexpr std::string_view kSettingsPrompt =
    "Change which (1, 2, 3), or Enter when done: ";
inline constexpr std::string_view kSettingsNote =
    "These hold for this visit and are kept on your account once you log in.\r\n";
inline constexpr std::string_view kSettingsNotSaved =
    "Your terminal settings could not be kept on your account; please try again later.\r\n";

inline constexpr std::string_view kIdleWarning =
    "\r\n*** You have been idle; you will be logged off in a minute unless you type.\r\n";
inline constexpr std::string_view kIdleGoodbye = "\r\n*** You were idle too long; goodbye.\r\n";
inline constexpr std::string_view kShutdown =
    "\r\n*** The directory is shutting down; your session ends in a moment.\r\n";
inline constexpr std::string_view kShutdownGoodbye =
    "\r\n*** The directory has shut down. Goodbye.\r\n";
inline constexpr std::string_view kGoodbye = "\r\nGoodbye.\r\n";

}  // namespace qorzl::server::texts

// The values the module passes into each message, in order: the one table that the message
// compiler and the module's prfmsg calls are both checked against.
#pragma once

#include <string_view>

namespace qorzl {

// Kinds of value: 'd' a 16-bit integer, 'l' a 32-bit integer, 's' a NUL-terminated text.
struct msgsig {
  int msgno;
  std::string_view values;
};

inline constexpr int kFirstMessage = 1;
inline constexpr int kLastMessage = 89;
inline constexpr int kModuleKeySetting = 2;    // key a user needs to use the directory
inline constexpr int kOperatorKeySetting = 3;  // key of the operators who manage categories

// Every text the module prints (7 to 89); entries 1, 4, 5 and 6 are never used.
inline constexpr msgsig kMessageTable[] = {
    {7, ""},         {8, "l"},        {9, ""},         {10, ""},       {11, ""},
    {12, ""},        {13, ""},        {14, ""},        {15, "dss"},    {16, ""},
    {17, ""},        {18, ""},        {19, ""},        {20, ""},       {21, ""},
    {22, ""},        {23, "ssssss"},  {24, ""},        {25, ""},       {26, ""},
    {27, ""},        {28, ""},        {29, "s"},       {30, ""},       {31, ""},
    {32, ""},        {33, "ssssss"},  {34, ""},        {35, ""},       {36, ""},
    {37, ""},        {38, ""},        {39, ""},        {40, "ss"},     {41, ""},
    {42, ""},        {43, ""},        {44, ""},        {45, ""},       {46, ""},
    {47, "ssss"},    {48, "sdss"},    {49, ""},        {50, ""},       {51, ""},
    {52, ""},        {53, ""},        {54, ""},        {55, "sss"},    {56, ""},
    {57, ""},        {58, ""},        {59, ""},        {60, ""},       {61, ""},
    {62, ""},        {63, ""},        {64, ""},        {65, ""},       {66, ""},
    {67, ""},        {68, ""},        {69, ""},        {70, ""},       {71, ""},
    {72, "sss"},     {73, "sss"},     {74, ""},        {75, ""},       {76, "sssss"},
    {77, ""},        {78, ""},        {79, ""},        {80, "s"},      {81, ""},
    {82, ""},        {83, ""},        {84, ""},        {85, ""},       {86, "ds"},
    {87, ""},        {88, "sss"},     {89, "sssssss"},
};

// The value kinds of a printed message; nullptr-like empty view with found=false if unknown.
struct msglookup {
  bool found;
  std::string_view values;
};

constexpr msglookup msgvalues(int msgno) {
  for (const msgsig& m : kMessageTable) {
    if (m.msgno == msgno) return {true, m.values};
  }
  return {false, {}};
}

// Entries that hold a key name rather than a text.
constexpr bool is_setting(int msgno) {
  return msgno == kModuleKeySetting || msgno == kOperatorKeySetting;
}

}  // namespace qorzl

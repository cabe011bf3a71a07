/*
 * Maps a one-character text to a picture or sound file by scanning a constant table from the top,
 * handing callers a copy of the matching row or a view of them all.
 */
#include "commandtable.h"

#include <array>

namespace veltrano
{

namespace
{

using enum Action;

constexpr std::array<CommandRow, 36> table{{
    {'0', Picture, "0.jpg"},
    {'1', Picture, "1.jpg"},
    {'2', Picture, "2.jpg"},
    {'3', Picture, "3.jpg"},
    {'4', Picture, "4.jpg"},
    {'5', Picture, "5.jpg"},
    {'6', Picture, "6.jpg"},
    {'7', Picture, "7.jpg"},
    {'8', Picture, "8.jpg"},
    {'9', Picture, "9.jpg"},
    {'A', Picture, "A.jpg"},
    {'B', Picture, "B.jpg"},
    {'C', Picture, "C.jpg"},
    {'D', Picture, "D.jpg"},
    // E and F have no pictures of their own: they show those of C and D.
    {'E', Picture, "C.jpg"},
    {'F', Picture, "D.jpg"},
    {'G', Sound, "G.wav"},
    {'H', Sound, "H.wav"},
    {'I', Sound, "I.wav"},
    {'J', Sound, "J.wav"},
    {'K', Sound, "K.wav"},
    {'L', Sound, "L.wav"},
    {'M', Sound, "M.wav"},
    {'N', Sound, "N.wav"},
    {'O', Sound, "O.wav"},
    {'P', Sound, "P.wav"},
    {'Q', Sound, "Q.wav"},
    {'R', Sound, "R.wav"},
    {'S', Sound, "S.wav"},
    {'T', Sound, "T.wav"},
    {'U', Sound, "U.wav"},
    {'V', Sound, "V.wav"},
    {'W', Sound, "W.wav"},
    {'X', Sound, "X.wav"},
    {'Y', Sound, "Y.wav"},
    {'Z', Sound, "Z.wav"},
}};

bool accepts(const CommandRow &row, const QString &text)
{
    // Empty text stops here too, so front() below has a character to read.
    if (text.size() != 1)
        return false;
    const char16_t c = text.front().unicode();
    if (c == char16_t(row.key))
        return true;
    // Without the letter test a digit row would take a capital as well: '0' is 48, plus 32 gives
    // 80, which is 'P', and P would show 0.jpg instead of playing P.wav.
    const bool letter = row.key >= 'A' && row.key <= 'Z';
    return letter && c == char16_t(row.key - 'A' + 'a');
}

} // namespace

std::span<const CommandRow> commandTable()
{
    // The table has static storage, so the span stays valid while the program runs.
    return table;
}

std::optional<CommandRow> lookupCommand(const QString &text)
{
    for (const CommandRow &row : table) {
        if (accepts(row, text))
            return row;
    }
    return std::nullopt;
}

} // namespace veltrano

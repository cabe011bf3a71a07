#pragma once

// Commands: which texts are commands and what each asks for (a picture or a
// sound, and its file). Only the table: carrying a command out is
// dispatch/'s, with pictures/ and sound/. It uses nothing of the program's own.

#include <QString>

#include <optional>
#include <span>

namespace veltrano
{

enum class Action { Picture, Sound };

// One row of the command table. A letter row accepts its upper-case and its
// lower-case letter; a digit row accepts the digit only.
struct CommandRow {
    char key;
    Action action;
    const char *file;
};

std::span<const CommandRow> commandTable();

// The sound played once at start, before any command.
inline constexpr const char *openingSound = "open-vidureri.wav";

// Compares the whole text with the accepted texts in table order, exactly
// (case counts, nothing trimmed). Returns the selected row, if any.
std::optional<CommandRow> lookupCommand(const QString &text);

} // namespace veltrano

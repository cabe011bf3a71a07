#pragma once

#include <QByteArray>
#include <QString>

namespace veltrano::test
{

// Writes the bytes as the whole file; false when it could not.
[[nodiscard]] bool writeFile(const QString &path, const QByteArray &bytes);

// Puts something of a kind at `path`, as a show's folder may hold it by
// mistake, in place of whatever was there: "missing" (nothing), "file" (a
// file holding `content`), "folder", "fifo". False when it could not, or the
// kind is unknown.
[[nodiscard]] bool makeFileOfKind(const QString &path, const QString &kind,
                                  const QByteArray &content = {});

// This program as another program's report names it: the kernel's name for
// it (at most 15 characters; an emulator's own where one runs it) and its
// process id, "tst_x (pid 42)".
[[nodiscard]] QString thisProgramAsNamed();

} // namespace veltrano::test

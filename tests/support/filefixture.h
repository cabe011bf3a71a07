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

} // namespace veltrano::test

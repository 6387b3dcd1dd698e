#pragma once

#include <QByteArray>
#include <QString>

namespace corvala {

// Windows-1252: every byte decodes to one character; a character the code page
// cannot hold encodes as '?'. When lossy is given it is set if that happened.
QByteArray toCodePage(const QString &text, bool *lossy = nullptr);
QString fromCodePage(const QByteArray &bytes);
QString fromCodePage(const char *data, qsizetype size);

} // namespace corvala

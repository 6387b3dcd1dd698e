#pragma once

#include <QString>

namespace corvala {

class Host;

// Message for a failure code: the Italian table, or the English one when english is set.
QString errorMessage(qint32 code, bool english = false);

// Beeps, closes file number 1 (files close themselves here) and shows the message for errnum.
void showerror(Host &host, qint32 errnum);

} // namespace corvala

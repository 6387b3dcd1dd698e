// Feeds arbitrary bytes to the project file line reader.
#include "model/project_file.h"

#include <cstdint>
#include <cstdlib>

// Decodes the input on top of one fixed default state and aborts when the line count leaves 0 to
// kProjectLines, or when a zero failure and a full count do not come together.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const corvala::SavedState previous = corvala::defaultState(QStringLiteral("/opt/corvala"));
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const corvala::ProjectRead read = corvala::decodeProject(bytes, previous);
    if (read.lines < 0 || read.lines > corvala::kProjectLines)
        std::abort();
    if ((read.failure == 0) != (read.lines == corvala::kProjectLines))
        std::abort();
    return 0;
}

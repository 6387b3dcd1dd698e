// The two states that the kill test writes in turn.
#include "model/project_model.h"

using namespace corvala;

SavedState variant(int which)
{
    SavedState s = defaultState(QStringLiteral("/opt/corvala"));
    for (int slot = 0; slot < kSlots; ++slot) {
        s.slottrack[slot] = QStringLiteral("/music/%1/track %2.wav").arg(which ? "new" : "old").arg(slot);
        s.slotsubtitle[slot] = QString(200, QLatin1Char(which ? 'n' : 'o'));
    }
    s.nome = which ? QStringLiteral("New layout") : QStringLiteral("Old layout");
    return s;
}


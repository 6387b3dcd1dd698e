// The states that the kill test writes in turn: 0 is the old one, 1 and 2 the new ones.
#include "model/project_model.h"

using namespace corvala;

SavedState variant(int which)
{
    SavedState s = defaultState(QStringLiteral("/opt/corvala"));
    for (int slot = 0; slot < kSlots; ++slot) {
        s.slottrack[slot] = QStringLiteral("/music/%1/track %2.wav").arg(which ? "new" : "old").arg(slot);
        s.slotsubtitle[slot] = QString(200, QLatin1Char("onm"[which]));;
    }
    s.nome = QStringLiteral("Layout %1").arg(which);
    return s;
}

// Commands whose windows and files come with the chooser and project files.
#include "ui/main_window/velmarch.h"

namespace corvala {

void Velmarch::openChooser() {}
void Velmarch::newProject() {}
void Velmarch::saveProject() {}
void Velmarch::loadProject() {}
void Velmarch::autoLoad() {}

} // namespace corvala

#pragma once

namespace corvala {

// Makes the program's windows and its own controls known to screen readers as what they are:
// the windows as a frame and a dialog with their captions, the colour swatch as a button that
// presses to the next colour, the drive list as a list named by its label. Safe to call again.
void installAccessibility();

} // namespace corvala

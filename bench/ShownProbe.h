#pragma once

// For the start-up benchmark's programs: once the first dialog has been
// painted, print the moment on the steady clock ("shown <ns>") and end the
// dialog from a 0 ms timer, so the program quits without any argument.

class QApplication;

namespace kx40::bench {

void installShownProbe(QApplication &app);

} // namespace kx40::bench

// Files dragged onto the window from outside: their paths go to the page as events.
#pragma once

namespace kl::gtk {

class MainWindow;

// Takes drags of files from outside the application over the window's web view.
void connect_drag_and_drop(MainWindow* w);

}  // namespace kl::gtk

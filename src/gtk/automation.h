// Lets WebKitWebDriver drive the window: test builds only.
#pragma once

namespace kl::gtk {

class GtkApp;

// Allows automation on the application's web context; a session takes over the first window.
void allow_automation(GtkApp* app);

}  // namespace kl::gtk

// Entry of the desktop program.
#include "desktop_app.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  venlox::desktop::apply_web_view_defaults(/*also_compositing_mode=*/true);
  venlox::window::run(argc, argv);
}

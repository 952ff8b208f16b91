// corvax_firm: the operator window.
#include "app/corvax_firm_app.hpp"

int main(int argc, char** argv) {
  corvax::CCorvax_firmApp app(argc, argv);
  return app.InitInstance();
}

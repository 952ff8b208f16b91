#pragma once
// The application's icon: a logger's face drawn in code, so no image file has to ship.

#include <QIcon>

namespace corvax {

[[nodiscard]] QIcon MakeAppIcon();

}  // namespace corvax

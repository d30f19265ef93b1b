#pragma once

#include <QIcon>
#include <QPixmap>

namespace vq {

// The traffic view's own pictures, drawn at run time: the four row images that come before
// any application icon (0 the system, 1 "allowed", 2 "not allowed", 3 a socket) and the
// quiet 140 x 106 picture behind the rows.
enum TcImage { TcImageSystem = 0, TcImageAllowed = 1, TcImageDenied = 2, TcImageSocket = 3 };
QIcon TcDesignedImage(int index);
QPixmap TcBackgroundPicture();

} // namespace vq

#pragma once

#include <QIcon>
#include <QPixmap>

namespace vq {

// The traffic view's own pictures, drawn at run time: the row images that come before any
// application icon (0 the system, 1 "allowed", 2 "not allowed", 3 a socket, 4 "waiting for
// the user's decision") and the quiet 140 x 106 picture behind the rows.
enum TcImage {
    TcImageSystem = 0,
    TcImageAllowed = 1,
    TcImageDenied = 2,
    TcImageSocket = 3,
    TcImagePending = 4
};
QIcon TcDesignedImage(int index);
QPixmap TcBackgroundPicture();

} // namespace vq

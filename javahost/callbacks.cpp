// The functions that the Java side calls. The application library binds the
// Java native methods to these exports of the launcher's executable; their
// diagnostic lines go to standard error, not to the log.
#include <jni.h>

#include <iostream>
#include <locale>
#include <sstream>
#include <string>

#include "app/app.h"
#include "javahost/balloon.h"
#include "javahost/jstrings.h"

namespace {

// One write per line, so that lines of different Java threads stay whole.
void errorLine(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

}  // namespace

// A null string argument counts as an empty text.
using kestrelon::fromJavaString;

extern "C" {

JNIEXPORT void JNICALL testCallback(JNIEnv* env, jclass, jstring message) {
    errorLine("testCallback got message " + fromJavaString(env, message));
}

JNIEXPORT void JNICALL nativePopupBalloon(JNIEnv* env, jclass, jstring title, jstring text,
                                          jstring url, jint timeout) {
    kestrelon::BalloonRequest request;
    request.title = fromJavaString(env, title);
    request.text = fromJavaString(env, text);
    request.url = fromJavaString(env, url);
    request.timeoutMs = timeout;
    request.iconKind = 1;
    request.update = false;
    std::ostringstream line;
    line << "nativePopupBalloon(" << request.title << ", " << request.text << ", " << request.url
         << ", " << timeout << ")";
    errorLine(line.str());
    kestrelon::presentBalloon(request);
}

JNIEXPORT void JNICALL nativeDoExit(JNIEnv*, jclass) {
    wxCommandEvent event;
    wxGetApp().OnExit(event);
}

JNIEXPORT void JNICALL nativePopupRateBalloon(JNIEnv* env, jclass, jdouble rate, jstring url,
                                              jint timeout) {
    kestrelon::BalloonRequest request;
    request.url = fromJavaString(env, url);
    request.timeoutMs = timeout;
    request.iconKind = 1;
    request.update = false;
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "nativePopupRateBalloon(" << rate << ", " << request.url << ", " << timeout << ")";
    errorLine(line.str());
    request.title = kestrelon::rateBalloonTitle();
    request.text = kestrelon::rateBalloonText(rate);
    kestrelon::presentBalloon(request);
}

}  // extern "C"

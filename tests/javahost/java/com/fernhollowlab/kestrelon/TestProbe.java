package com.fernhollowlab.kestrelon;

/** Methods with known results, for the host's tests; on the class path beside the application. */
public final class TestProbe {
    private static volatile String lastEcho = "";

    public static Object self() {
        return new TestProbe();
    }

    public static Object nothing() {
        return null;
    }

    public Object notAString() {
        return Integer.valueOf(42);
    }

    public String nullString() {
        return null;
    }

    public String text() {
        return "h\u00e9llo \u4e16\u754c \ud834\udd1e";
    }

    public String boomText() {
        throw new IllegalStateException("no text");
    }

    public static void boom() {
        throw new IllegalStateException("boom");
    }

    public static void echo(String text) {
        lastEcho = text;
    }

    public String lastEcho() {
        return lastEcho;
    }

    public static void balloon(String title, String text, String url, int timeoutMs) {
        Kestrelon.nativePopupBalloon(title, text, url, timeoutMs);
    }

    public static void rateBalloon(double rate, String url, int timeoutMs) {
        Kestrelon.nativePopupRateBalloon(rate, url, timeoutMs);
    }

    public static void message(String text) {
        Kestrelon.testCallback(text);
    }
}

package com.fernhollowlab.kestrelon;

import java.io.IOException;
import java.net.URI;
import java.net.URISyntaxException;
import java.util.concurrent.atomic.AtomicInteger;

/** The user-interface facade that the launcher's tray reaches. */
public final class KestrelonAppUi {
    private static final KestrelonAppUi INSTANCE = new KestrelonAppUi();

    private final AtomicInteger versionFailures = new AtomicInteger();

    private KestrelonAppUi() {}

    public static KestrelonAppUi getInstance() {
        return INSTANCE;
    }

    public String getVersion() {
        if (versionFailures.getAndUpdate(n -> n > 0 ? n - 1 : 0) > 0) {
            throw new IllegalStateException("version not available yet");
        }
        return Version.TEXT;
    }

    /**
     * Opens an http or https address in the user's browser through the
     * desktop's opener, started as a process of its own so that no second GUI
     * toolkit enters the launcher's process.
     */
    public static void openURL(String url) throws IOException {
        if (url == null) {
            throw new IllegalArgumentException("no address");
        }
        URI uri;
        try {
            uri = new URI(url);
        } catch (URISyntaxException e) {
            throw new IllegalArgumentException("not an address: " + url, e);
        }
        String scheme = uri.getScheme();
        if (scheme == null
                || !(scheme.equalsIgnoreCase("http") || scheme.equalsIgnoreCase("https"))
                || uri.getHost() == null) {
            throw new IllegalArgumentException("refusing to open " + url);
        }
        new ProcessBuilder("xdg-open", uri.toASCIIString())
                .redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null")))
                .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
    }

    void failVersionTimes(int times) {
        versionFailures.set(times);
    }
}

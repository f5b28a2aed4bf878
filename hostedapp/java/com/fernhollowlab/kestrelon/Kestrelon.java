package com.fernhollowlab.kestrelon;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;

/**
 * The hosted application. The launcher runs {@link #main} on its own thread
 * for the life of the process and calls {@link #exit} once at shutdown.
 *
 * <p>The arguments select a few behaviours, for demonstrations and tests:
 * <pre>
 *   --print-args                  print the arguments and the proxy properties
 *   --print-vm-option NAME        print the VM's value of the option NAME
 *   --test-message TEXT           send TEXT through testCallback
 *   --balloon TITLE TEXT URL MS   show a balloon
 *   --rate-balloon KBPS URL MS    show a transfer-rate balloon
 *   --repeat SECONDS              repeat the balloons every SECONDS seconds
 *   --exit-after SECONDS          ask the launcher to exit after SECONDS seconds
 *   --version-fails N             the first N getVersion calls fail
 *   --end-main                    return from main at once
 *   --throw-in-main               end main with an exception
 * </pre>
 * Other arguments (the launcher's own switches among them) are ignored.
 *
 * <p>When the environment names a file in {@code KESTRELON_READY_FILE}, main
 * writes into it, once it has set itself up, the time it was entered: microseconds
 * since 1970-01-01 UTC, and on a second line the application's version.
 */
public final class Kestrelon {
    private static final CountDownLatch STOP = new CountDownLatch(1);

    // Bound by the application library to functions that the launcher exports.
    static native void testCallback(String message);

    static native void nativePopupBalloon(String title, String text, String url, int timeoutMs);

    static native void nativeDoExit();

    static native void nativePopupRateBalloon(double rateKbps, String url, int timeoutMs);

    private Kestrelon() {}

    public static void main(String[] args) throws Exception {
        Instant entered = Instant.now();
        Options options = Options.parse(args);
        say("Kestrelon.main: entered with " + args.length + " argument(s)");
        if (options.printArgs) {
            for (int i = 0; i < args.length; i++) {
                say("arg[" + i + "]=" + args[i]);
            }
            say("http.proxyHost=" + System.getProperty("http.proxyHost", "(none)"));
            say("http.proxyPort=" + System.getProperty("http.proxyPort", "(none)"));
        }
        for (String name : options.vmOptions) {
            say("vm option " + name + "=" + VmOptions.value(name));
        }
        KestrelonAppUi.getInstance().failVersionTimes(options.versionFailures);
        if (options.testMessage != null) {
            testCallback(options.testMessage);
        }
        announceReady(entered);

        ScheduledExecutorService timer = Executors.newSingleThreadScheduledExecutor(r -> {
            Thread t = new Thread(r, "kestrelon-timer");
            t.setDaemon(true);
            return t;
        });
        Runnable balloons = () -> showBalloons(options);
        if (options.repeatSeconds > 0) {
            timer.scheduleAtFixedRate(balloons, 0, options.repeatSeconds, TimeUnit.SECONDS);
        } else {
            balloons.run();
        }
        if (options.exitAfterSeconds >= 0) {
            timer.schedule(() -> {
                say("Kestrelon: requesting exit");
                nativeDoExit();
            }, options.exitAfterSeconds, TimeUnit.SECONDS);
        }

        if (options.throwInMain) {
            throw new IllegalStateException("main ended on request");
        }
        if (!options.endMain) {
            STOP.await();
        }
        timer.shutdownNow();
        say("Kestrelon.main: returning");
    }

    /** Asks main to stop; returns at once. */
    public static void exit() {
        say("Kestrelon.exit: stop requested");
        STOP.countDown();
    }

    private static void announceReady(Instant entered) throws IOException {
        String name = System.getenv("KESTRELON_READY_FILE");
        if (name == null || name.isEmpty()) {
            return;
        }
        Path file = Paths.get(name);
        Path temporary = file.resolveSibling(file.getFileName() + ".tmp");
        long micros = entered.getEpochSecond() * 1_000_000L + entered.getNano() / 1_000;
        String text = micros + "\n" + Version.TEXT + "\n";
        Files.write(temporary, text.getBytes(StandardCharsets.US_ASCII));
        Files.move(temporary, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
    }

    private static void showBalloons(Options options) {
        for (String[] b : options.balloons) {
            nativePopupBalloon(b[0], b[1], b[2], Integer.parseInt(b[3]));
        }
        for (String[] b : options.rateBalloons) {
            nativePopupRateBalloon(Double.parseDouble(b[0]), b[1], Integer.parseInt(b[2]));
        }
    }

    static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    /** The VM's own option values; loaded only when asked for. */
    private static final class VmOptions {
        static String value(String name) {
            try {
                return java.lang.management.ManagementFactory
                        .getPlatformMXBean(com.sun.management.HotSpotDiagnosticMXBean.class)
                        .getVMOption(name).getValue();
            } catch (IllegalArgumentException | LinkageError e) {
                return "(unknown)";
            }
        }
    }

    private static final class Options {
        boolean printArgs;
        boolean endMain;
        boolean throwInMain;
        String testMessage;
        int repeatSeconds;
        int exitAfterSeconds = -1;
        int versionFailures;
        final List<String[]> balloons = new ArrayList<>();
        final List<String[]> rateBalloons = new ArrayList<>();
        final List<String> vmOptions = new ArrayList<>();

        static Options parse(String[] args) {
            Options o = new Options();
            for (int i = 0; i < args.length; i++) {
                switch (args[i]) {
                    case "--print-args": o.printArgs = true; break;
                    case "--print-vm-option": o.vmOptions.add(take(args, i, 1)[0]); i += 1; break;
                    case "--end-main": o.endMain = true; break;
                    case "--throw-in-main": o.throwInMain = true; break;
                    case "--test-message": o.testMessage = take(args, i, 1)[0]; i += 1; break;
                    case "--balloon": o.balloons.add(take(args, i, 4)); i += 4; break;
                    case "--rate-balloon": o.rateBalloons.add(take(args, i, 3)); i += 3; break;
                    case "--repeat": o.repeatSeconds = number(take(args, i, 1)[0]); i += 1; break;
                    case "--exit-after": o.exitAfterSeconds = number(take(args, i, 1)[0]); i += 1; break;
                    case "--version-fails": o.versionFailures = number(take(args, i, 1)[0]); i += 1; break;
                    default: break;
                }
            }
            return o;
        }

        private static String[] take(String[] args, int at, int count) {
            if (at + count >= args.length) {
                throw new IllegalArgumentException(args[at] + " needs " + count + " value(s)");
            }
            String[] values = new String[count];
            System.arraycopy(args, at + 1, values, 0, count);
            return values;
        }

        private static int number(String text) {
            int n = Integer.parseInt(text);
            if (n < 0) {
                throw new IllegalArgumentException("negative number: " + text);
            }
            return n;
        }
    }
}

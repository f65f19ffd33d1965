#!/usr/bin/perl
# Stand-in for iTU4l.pl. Appends one record to $FAKE_LOG (the name and each argument after a 0x1f
# byte). With "-o PATH" it writes a raw dump to PATH, prints $FAKE_ITU_ERROR on stderr and exits
# $FAKE_ITU_STATUS (0); with "-e" it exits 0.
use strict;
use warnings;

if (my $log = $ENV{FAKE_LOG}) {
    open(my $fh, '>>', $log) or die "cannot log: $!\n";
    print $fh join("\x1f", 'iTU4l.pl', @ARGV), "\n";
    close $fh;
}
# $FAKE_SIGNAL "iTU4l.pl:<SIGNAL>" (iTU4l.pl:SEGV): ends this stand-in with that signal, after its record.
my ($signalled, $signal) = split(/:/, $ENV{FAKE_SIGNAL} // '', 2);
if (($signalled // '') eq 'iTU4l.pl') {
    kill $signal, $$;
    sleep 5;
    exit 99;
}
my ($out, $erase);
for (my $i = 0; $i < @ARGV; $i++) {
    $out = $ARGV[$i + 1] if $ARGV[$i] eq '-o';
    $erase = 1 if $ARGV[$i] eq '-e';
}
exit 0 if $erase;
print STDERR $ENV{FAKE_ITU_ERROR} if defined $ENV{FAKE_ITU_ERROR};
if (defined $out) {
    open(my $fh, '>', $out) or die "cannot write $out: $!\n";
    print $fh "RAWDUMP\n";
    close $fh;
}
exit($ENV{FAKE_ITU_STATUS} // 0);

#!/usr/bin/perl
# A SOCKS 4, 4a and 5 proxy on 127.0.0.1 for the tests, on IO::Socket::Socks (which
# dante and microsocks are not: they speak no 4a). Each CONNECT is logged as
# "VERSION HOST PORT", HOST as the client sent it (a name for 4a and a SOCKS 5 domain
# address), and then relayed; one child process per client.
#   SocksProxy.pl PORT LOGFILE
use strict;
use warnings;
use IO::Select;
use IO::Socket::INET;
use IO::Socket::Socks qw(:constants $SOCKS_ERROR);
use POSIX ":sys_wait_h";

my ($port, $logPath) = @ARGV;
die "usage: SocksProxy.pl PORT LOGFILE\n" unless defined $logPath;
$SIG{CHLD} = sub { while (waitpid(-1, WNOHANG) > 0) { } };

my $server = IO::Socket::Socks->new(
    ProxyAddr    => '127.0.0.1',
    ProxyPort    => $port,
    Listen       => 64,
    ReuseAddr    => 1,
    SocksVersion => [4, 5],
    SocksResolve => 1,    # names reach us as names
) or die "listen: $SOCKS_ERROR\n";
open(my $log, '>>', $logPath) or die "log: $!\n";
$log->autoflush(1);

# Copies bytes both ways until either side ends.
sub relay {
    my ($a, $b) = @_;
    my $select = IO::Select->new($a, $b);
    while (1) {
        for my $from ($select->can_read()) {
            my $to = $from == $a ? $b : $a;
            my $n = sysread($from, my $buf, 65536);
            return if !$n;
            my $off = 0;
            while ($off < $n) {
                my $w = syswrite($to, $buf, $n - $off, $off);
                return if !defined $w;
                $off += $w;
            }
        }
    }
}

while (1) {
    my $client = $server->accept();
    next unless $client;    # a failed handshake, or a signal
    my $pid = fork();
    if (!defined $pid || $pid) {
        $client->close();
        next;
    }
    $server->close();
    my $command = $client->command() or exit 0;
    my (undef, $host, $dport) = @$command;
    my $version = $client->version();
    print $log "$version $host $dport\n";
    my $target = IO::Socket::INET->new(PeerAddr => $host, PeerPort => $dport, Proto => 'tcp');
    if (!$target) {
        $client->command_reply($version == 4 ? REQUEST_FAILED : REPLY_HOST_UNREACHABLE,
            $host, $dport);
        exit 0;
    }
    $client->command_reply($version == 4 ? REQUEST_GRANTED : REPLY_SUCCESS,
        $target->sockhost, $target->sockport);
    relay($client, $target);
    exit 0;
}

/*
 * Generates a deterministic alert log from a seed, one record at a time, until a byte target is
 * reached, and hands the text to a caller's sink in chunks. A seeded generator drives every
 * choice: Run rolls once per record to pick a module segfault, a near miss or an ordinary record,
 * each builder writes a header through Header and then its body, and End adds the finished
 * record's length to the running byte count. That byte count is both each record's offset in its
 * header and the clock, because Now maps bytes written so far onto the configured time span, so
 * times rise with file position. Module records' times are kept in the Summary for
 * ModuleAlertsAfter. The Writer holds references to the options and the sink, so both must outlive
 * Run.
 */
#include "alert_log_generator.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <string>

namespace alertgen {

namespace {

// Deterministic 64-bit generator: the same seed always yields the same sequence, so a seed
// reproduces a whole log byte for byte.
class Rng {
 public:
  // The seed is scrambled before use; seed 0 gives state 1, and distinct seeds give distinct
  // starting states.
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {  // splitmix64
    // The state advances by a fixed step each call, and the two multiply-xor rounds mix it into
    // the returned value.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Modulo reduction into [0, n); n must be nonzero, and every caller passes a constant or an
  // array size.
  uint64_t Below(uint64_t n) { return Next() % n; }
  // The top 53 bits scaled by 2^-53 give a double in [0, 1), since 53 bits exactly fill a double's
  // significand.
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  template <class T, size_t N>
  const T& Pick(const std::array<T, N>& items) {
    // N is a compile-time array size, so Below never receives 0 for the non-empty arrays used
    // here.
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

// Indexed by tm_mon, which runs 0 to 11.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 6> kUsers = {"admin", "oracle", "test", "ubuntu", "git", "postgres"};
constexpr std::array<std::string_view, 4> kPaths = {"/wp-login.php", "/phpmyadmin/index.php", "/.env", "/xmlrpc.php"};
// Libraries other than the module, so rule-1010 segfaults built from these are near misses that
// must not be counted.
constexpr std::array<std::string_view, 3> kOtherLibraries = {"libc-2.17.so[7f3b5d04e000+1c4000]",
                                                             "opcache.so[8e2c3,7f9e1f844000+c4000]",
                                                             "libpthread-2.17.so[7f0c1d2e0000+17000]"};

// Builds one record at a time into the output buffer.
class Writer {
 public:
  Writer(const Options& options, const std::function<void(std::string_view)>& sink)
      : options_(options), sink_(sink), rng_(options.seed) {
    // Flush runs only after a record pushes the buffer past kChunk, so the buffer can grow by one
    // record beyond it; the extra reserve covers typical records without reallocating.
    out_.reserve(kChunk + 8192);
  }

  // Each loop writes exactly one record, so the last one can overshoot target_bytes. With
  // module_share 0.001 and near_miss_share 0.004, a roll of 0.0005 gives a module record, 0.003 a
  // near miss, and 0.5 an ordinary one.
  Summary Run() {
    while (summary_.bytes < options_.target_bytes) {
      const double roll = rng_.Unit();
      if (roll < options_.module_share) {
        ModuleRecord();
      } else if (roll < options_.module_share + options_.near_miss_share) {
        NearMiss();
        ++summary_.near_misses;
      } else {
        Ordinary();
      }
      ++summary_.records;
      // Flushing only between records means every chunk the sink sees ends at a record boundary.
      if (out_.size() >= kChunk) Flush();
    }
    // Sends whatever remains after the loop; Flush skips the sink when nothing is buffered.
    Flush();
    // The summary is moved out, so Run is meant to be called once per Writer.
    return std::move(summary_);
  }

 private:
  static constexpr size_t kChunk = 1 << 20;

  // Maps progress onto time: done is clamped so the overshooting last record stays within the
  // span, and dividing by 1024 first keeps the product in 64 bits. For a 1 GiB target, a 2-day
  // span of 172800 seconds and 512 MiB done: 524288 * 172800 / 1048576 = 86400, one day past the
  // start. With a target under 1 KiB the divisor is raised to 1 and done / 1024 is 0, so every
  // record gets start_seconds.
  int64_t Now() const {
    const uint64_t done = std::min(summary_.bytes, options_.target_bytes);
    const auto span = static_cast<uint64_t>(options_.span_seconds);
    return options_.start_seconds + static_cast<int64_t>(done / 1024 * span / std::max<uint64_t>(options_.target_bytes / 1024, 1));
  }

  void Num(uint64_t v) {
    // The largest uint64_t has 20 decimal digits, so 24 bytes always suffice and to_chars cannot
    // fail here.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  // Zero-padded two digits; v must be in 0..99, as every tm field passed here is.
  void Two(int v) {
    out_ += static_cast<char>('0' + v / 10);
    out_ += static_cast<char>('0' + v % 10);
  }
  // Writes exactly `digits` lowercase digits, most significant first, keeping leading zeros and
  // dropping higher bits: v = 0x1a with 4 digits gives "001a", v = 0x1234 with 2 digits gives
  // "34".
  void Hex(uint64_t v, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) out_ += kDigits[(v >> (4 * i)) & 15];
  }

  // "** Alert <s>.<offset><tags>\n<date> <host>-><location>\n" and the
  // rule line. Gives the time of the record.
  int64_t Header(std::string_view tags, std::string_view location, std::string_view rule, bool agent) {
    // Remembers where this record starts in the buffer so End can measure its full length.
    record_start_ = out_.size();
    const int64_t t = Now();
    out_ += "** Alert ";
    Num(static_cast<uint64_t>(t));
    out_ += '.';
    // summary_.bytes grows only in End, so here it holds the total of all earlier records, which
    // is this record's starting offset in the file.
    Num(summary_.bytes);
    out_ += tags;  // begins with the colon
    out_ += '\n';
    Date(t, /*with_year=*/true);
    // Agent-relayed records carry a host name and address before the arrow; local ones carry only
    // the host.
    out_ += agent ? " (web02) 10.20.0.12->" : " web01->";
    out_ += location;
    out_ += "\nRule: ";
    out_ += rule;
    out_ += '\n';
    return t;
  }

  void Date(int64_t t, bool with_year) {
    const time_t tt = static_cast<time_t>(t);
    // Zero-initialised so fields gmtime_r does not set are not left indeterminate.
    struct tm tm {};
    // gmtime_r renders the time in UTC whatever the process time zone is.
    gmtime_r(&tt, &tm);
    if (with_year) {
      Num(static_cast<uint64_t>(tm.tm_year + 1900));
      out_ += ' ';
    }
    out_ += kMonths[static_cast<size_t>(tm.tm_mon)];
    out_ += ' ';
    Two(tm.tm_mday);
    out_ += ' ';
    Two(tm.tm_hour);
    out_ += ':';
    Two(tm.tm_min);
    out_ += ':';
    Two(tm.tm_sec);
  }

  // A syslog line: "<date> <host> <program>: ".
  void LogLine(int64_t t, std::string_view program) {
    // Syslog lines omit the year, unlike the header's date line.
    Date(t, /*with_year=*/false);
    out_ += " web01 ";
    out_ += program;
    out_ += ": ";
  }

  void Ip() {
    out_ += "198.51.100.";
    // Below(254) gives 0..253, so the last part is 1..254.
    Num(rng_.Below(254) + 1);
  }

  void End() {
    // The blank line ends the record; it is counted in the record's bytes.
    out_ += "\n\n";
    // The only place bytes grows, so both Run's stopping test and Now depend on every builder
    // ending with End.
    summary_.bytes += out_.size() - record_start_;
  }

  // The library text comes last so the caller alone decides whether the line names the module or
  // another library.
  void Segfault(int64_t t, std::string_view library) {
    LogLine(t, "kernel");
    out_ += "php-fpm[";
    // Process number in 20000..59999.
    Num(20000 + rng_.Below(40000));
    out_ += "]: segfault at ";
    // A value below 65536 printed with 1 to 4 digits, so short addresses keep only their low
    // digits.
    Hex(rng_.Below(1u << 16), 1 + static_cast<int>(rng_.Below(4)));
    out_ += " ip 00007f3b";
    Hex(rng_.Next(), 8);
    out_ += " sp 00007ffc";
    Hex(rng_.Next(), 8);
    out_ += " error ";
    // Error code is 4 or 6.
    Num(4 + 2 * rng_.Below(2));
    out_ += " in ";
    out_ += library;
  }

  void ModuleRecord() {
    int64_t t = 0;
    // One module record in 20, on average, is a rule-10100 sudo record whose command names the
    // module file; it is counted because the rule marker is a plain substring.
    if (rng_.Below(20) == 0) {
      t = Header(": mail  - syslog,fts,authentication_success", "/var/log/secure",
                 "10100 (level 4) -> 'First time user logged in.'", false);
      out_ += "User: build\n";
      LogLine(t, "sudo");
      out_ += "   build : TTY=pts/1 ; PWD=/srv/build ; USER=root ; COMMAND=/usr/bin/install -m 0755 zavik.so "
              "/usr/lib64/php/modules/";
    } else {
      // A coin picks the agent host and its log path for the segfault record.
      const bool agent = rng_.Below(2) == 0;
      t = Header(": - syslog,errors,service_availability,", agent ? "/var/log/syslog" : "/var/log/messages",
                 "1010 (level 5) -> 'Process segfaulted.'", agent);
      Segfault(t, agent ? "zavik.so[1a7b1,7f9e21c30000+3c000] likely on CPU 1 (core 1, socket 0)"
                        : "zavik.so[7f3b4c883000+4a000]");
    }
    End();
    // Every module record's time is appended in file order; since Now never decreases, the list is
    // non-decreasing.
    summary_.module_alert_seconds.push_back(t);
  }

  void NearMiss() {
    int64_t t = 0;
    // Four equally likely kinds; none is added to module_alert_seconds, only to the near-miss
    // count in Run.
    switch (rng_.Below(4)) {
      case 0:  // the rule, another library
        t = Header(": - syslog,errors,service_availability,", "/var/log/messages",
                   "1010 (level 5) -> 'Process segfaulted.'", false);
        Segfault(t, rng_.Pick(kOtherLibraries));
        break;
      case 1:  // the module, another rule
        t = Header(": mail  - ossec,syscheck,", "syscheck", "550 (level 7) -> 'Integrity checksum changed.'", false);
        out_ += "Integrity checksum changed for: '/usr/lib64/php/modules/zavik.so'\nSize changed from '301288' to '";
        // New size in 300000..308999.
        Num(300000 + rng_.Below(9000));
        out_ += "'\nOld md5sum was: '";
        // Two 16-digit values form one 32-digit hex digest; the same holds for the new digest
        // below.
        Hex(rng_.Next(), 16);
        Hex(rng_.Next(), 16);
        out_ += "'\nNew md5sum is : '";
        Hex(rng_.Next(), 16);
        Hex(rng_.Next(), 16);
        out_ += "'";
        break;
      case 2:
        t = Header(": mail  - syslog,errors,", "/var/log/messages",
                   "1002 (level 2) -> 'Unknown problem somewhere in the system.'", false);
        LogLine(t, "php-fpm[1021]");
        out_ += "PHP Warning:  PHP Startup: Unable to load dynamic library 'zavik.so' (tried: "
                "/usr/lib64/php/modules/zavik.so (/usr/lib64/php/modules/zavik.so: failed to map segment from "
                "shared object)) in Unknown on line 0";
        break;
      default:  // the rule marker inside rule 10100, no module
        t = Header(": mail  - syslog,fts,authentication_success", "/var/log/auth.log",
                   "10100 (level 4) -> 'First time user logged in.'", true);
        out_ += "Src IP: 10.20.0.7\nUser: ops\n";
        LogLine(t, "sshd[8812]");
        out_ += "Accepted password for ops from 10.20.0.7 port 55310 ssh2";
        break;
    }
    End();
  }

  void Ordinary() {
    // Cumulative thresholds on 0..99 set the mix: 20% web 404, 20% failed ssh password, 15%
    // unknown user, 10% key login, 10% session opened, 8% sudo, 5% injection attempt, 5% brute
    // force, 3% package update, 2% port change, 2% log rotation.
    const uint64_t kind = rng_.Below(100);
    int64_t t = 0;
    if (kind < 20) {
      t = Header(": - web,accesslog,", "/var/log/httpd/access_log", "31101 (level 5) -> 'Web server 400 error code.'",
                 false);
      out_ += "Src IP: 203.0.113.77\n203.0.113.77 - - [12/Mar/2024:06:25:10 +0000] \"GET ";
      out_ += rng_.Pick(kPaths);
      out_ += " HTTP/1.1\" 404 196 \"-\" \"Mozilla/5.0 (compatible; scanner/1.0)\"";
    } else if (kind < 40) {
      t = Header(": - syslog,sshd,authentication_failed,", "/var/log/secure",
                 "5716 (level 5) -> 'SSHD authentication failed.'", false);
      out_ += "Src IP: ";
      Ip();
      out_ += "\nUser: root\n";
      LogLine(t, "sshd[3391]");
      out_ += "Failed password for root from 192.0.2.141 port ";
      Num(30000 + rng_.Below(30000));
      out_ += " ssh2";
    } else if (kind < 55) {
      t = Header(": - syslog,sshd,invalid_login,authentication_failed,", "/var/log/secure",
                 "5710 (level 5) -> 'Attempt to login using a non-existent user'", false);
      out_ += "Src IP: ";
      Ip();
      out_ += '\n';
      LogLine(t, "sshd[31877]");
      out_ += "Invalid user ";
      out_ += rng_.Pick(kUsers);
      out_ += " from 198.51.100.23 port 40112";
    } else if (kind < 65) {
      t = Header(": - syslog,sshd,authentication_success,", "/var/log/secure",
                 "5715 (level 3) -> 'SSHD authentication success.'", false);
      out_ += "Src IP: 10.20.0.5\nUser: deploy\n";
      LogLine(t, "sshd[2210]");
      out_ += "Accepted publickey for deploy from 10.20.0.5 port 51822 ssh2: RSA SHA256:";
      Hex(rng_.Next(), 16);
      Hex(rng_.Next(), 16);
    } else if (kind < 75) {
      t = Header(": - pam,syslog,authentication_success,", "/var/log/auth.log",
                 "5501 (level 3) -> 'Login session opened.'", true);
      out_ += "User: ops\n";
      LogLine(t, "sshd[8812]");
      out_ += "pam_unix(sshd:session): session opened for user ops(uid=1001) by (uid=0)";
    } else if (kind < 83) {
      t = Header(": - syslog,sudo", "/var/log/secure", "5402 (level 3) -> 'Successful sudo to ROOT executed'", false);
      out_ += "User: deploy\n";
      LogLine(t, "sudo");
      out_ += "  deploy : TTY=pts/0 ; PWD=/home/deploy ; USER=root ; COMMAND=/usr/bin/systemctl reload php-fpm";
    } else if (kind < 88) {
      t = Header(": - web,accesslog,attack,sql_injection,", "/var/log/httpd/access_log",
                 "31103 (level 6) -> 'SQL injection attempt.'", false);
      out_ += "Src IP: 203.0.113.77\n203.0.113.77 - - [12/Mar/2024:06:31:47 +0000] \"GET "
              "/index.php?id=1%27%20UNION%20SELECT%20NULL,NULL,NULL--%20- HTTP/1.1\" 200 5120 \"-\" "
              "\"sqlmap/1.7.2#stable (https://sqlmap.org)\"";
    } else if (kind < 93) {
      t = Header(": mail  - syslog,sshd,authentication_failures,", "/var/log/secure",
                 "5712 (level 10) -> 'SSHD brute force trying to get access to the system.'", false);
      out_ += "Src IP: 198.51.100.23";
      for (int i = 0; i < 6; ++i) {
        out_ += '\n';
        // Six lines dated 0, 7, 14, 21, 28 and 35 seconds before the record's time.
        LogLine(t - i * 7, "sshd[31901]");
        out_ += "Invalid user ";
        out_ += rng_.Pick(kUsers);
        out_ += " from 198.51.100.23 port ";
        Num(40100 + rng_.Below(100));
      }
    } else if (kind < 96) {
      t = Header(": mail  - syslog,yum,config_changed,", "/var/log/yum.log", "2933 (level 7) -> 'Yum package updated.'",
                 false);
      Date(t, /*with_year=*/false);
      // Both package lines name the package without the library suffix, which the count must not
      // match.
      out_ += rng_.Below(2) == 0 ? " Updated: corvane-php-zavik-2.3.1-1.el7.x86_64"
                                 : " Updated: corvane-php-daemon-2.3.1-1.el7.x86_64";
    } else if (kind < 98) {
      t = Header(": mail  - ossec,", "netstat -tan |grep LISTEN |egrep -v '(127.0.0.1| ::1)' | sort",
                 "533 (level 7) -> 'Listened ports status (netstat) changed (new port opened or closed).'", false);
      out_ += "ossec: output: 'netstat -tan |grep LISTEN':\ntcp 0.0.0.0:22 0.0.0.0:* LISTEN\n"
              "tcp 0.0.0.0:443 0.0.0.0:* LISTEN\ntcp 0.0.0.0:80 0.0.0.0:* LISTEN\nPrevious output:\n"
              "ossec: output: 'netstat -tan |grep LISTEN':\ntcp 0.0.0.0:22 0.0.0.0:* LISTEN\n"
              "tcp 0.0.0.0:80 0.0.0.0:* LISTEN";
    } else {
      t = Header(": - ossec,", "ossec-logcollector", "591 (level 3) -> 'Log file rotated.'", false);
      out_ += "ossec: File rotated (inode changed): '/var/log/messages'.";
    }
    End();
  }

  void Flush() {
    // clear keeps the reserved capacity, so later records reuse the buffer without reallocating.
    if (!out_.empty()) sink_(out_);
    out_.clear();
  }

  // References, not copies: the caller's options and sink must outlive the Writer, as Generate's
  // temporary does.
  const Options& options_;
  const std::function<void(std::string_view)>& sink_;
  Rng rng_;
  std::string out_;
  // Offset into out_, valid only between Header and End of the same record.
  size_t record_start_ = 0;
  Summary summary_;
};

}  // namespace

// Linear scan counting strictly later times: with times {100, 200, 200}, after 150 gives 2 and
// after 200 gives 0.
uint64_t Summary::ModuleAlertsAfter(int64_t after_seconds) const {
  return static_cast<uint64_t>(std::count_if(module_alert_seconds.begin(), module_alert_seconds.end(),
                                             [&](int64_t s) { return s > after_seconds; }));
}

Summary Generate(const Options& options, const std::function<void(std::string_view)>& sink) {
  // The temporary Writer lives until Run returns, so its references to options and sink stay valid
  // throughout.
  return Writer(options, sink).Run();
}

}  // namespace alertgen

"""The service's own figures, as /proc shows them: CPU time, a value of its status, open descriptors."""
import os


class ServiceProc:
    def __init__(self, pid):
        self.pid = pid
        self.tick = os.sysconf("SC_CLK_TCK")

    def cpu_seconds(self):
        fields = open(f"/proc/{self.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / self.tick

    def status(self, key):
        """A value of /proc/PID/status in its unit (VmRSS in KiB); -1 when it has none."""
        for line in open(f"/proc/{self.pid}/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1])
        return -1

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

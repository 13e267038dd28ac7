log = {
  level  = "debug"
  format = "json"
  file = {
    path = "/var/log/tessaly.log"
  }
}
nameserver = {
  port  = 5353
  proto = "tcp"
}
dry      = { run = true }
requeue  = "90s"
ratio    = 0.5
tags     = ["a", "b"]
greeting = "say \"hi\" # not a comment"
